#include "src/ui/engine_test_support.h"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "src/ui/engine_loader.h"
#include "src/ui/window_start.h"
#include "tests/support/dbus_session.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"

// GTK, WebKit and the font and graphics libraries under them keep caches for the whole process
// that LeakSanitizer reports at exit. The processes that run the real engine let go of what
// those libraries allocated, and nothing else; the stacks through them are too short to tell
// more apart.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         // The accessibility bridge keeps its bus connection to the end.
         "leak:libdbus-1.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n";
}

namespace libquorvane::ui {

namespace {

struct RealEngine {
  std::unique_ptr<test_support::TempHome> home;
  std::unique_ptr<test_support::Xvfb> x;
  std::unique_ptr<test_support::DbusSession> bus;
  std::optional<EngineLibrary> library;
};

base::Result<const qv_engine_api*> start() {
  static RealEngine engine;
  engine.home = std::make_unique<test_support::TempHome>();
  auto x = test_support::Xvfb::start({.width = 1920, .height = 1080, .depth = 24});
  if (!x) return std::unexpected(x.error());
  engine.x = std::move(*x);
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  if (!bus) return std::unexpected(bus.error());
  engine.bus = std::move(*bus);
  for (const auto& [k, v] : engine.x->env()) setenv(k.c_str(), v.c_str(), 1);
  for (const auto& [k, v] : engine.bus->env()) setenv(k.c_str(), v.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", engine.home->root().c_str(), 1);
  const char* dir = std::getenv("PELVANTOR_BINARY_DIR");
  if (!dir) return base::make_error("PELVANTOR_BINARY_DIR is not set");
  auto library = load_engine(std::filesystem::path(dir) / "src/main" / kEngineFileName);
  if (!library) return std::unexpected(library.error());
  engine.library.emplace(std::move(*library));
  const qv_engine_api* api = engine.library->api();
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  char error[256] = {};
  if (api->init(error, sizeof error) != 0) return base::make_error(error);
  return api;
}

}  // namespace

base::Result<const qv_engine_api*> start_real_engine() {
  static const base::Result<const qv_engine_api*> started = start();
  return started;
}

void RealEngineEnvironment::SetUp() {
  auto api = start_real_engine();
  ASSERT_TRUE(api) << api.error().message();
  *api_ = *api;
}

bool pump_until(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // The tick only wakes the loop to ask again. It runs below the toolkit's and the view's
  // sources, their repaint included: a check that takes longer than the tick (a screenshot) would
  // otherwise find it due on every turn, and the loop would run nothing but the tick while the
  // view's repaint, at a lower priority, waits.
  guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  // The answer that ended the wait is the one returned: asked once more, a page probe may see
  // the page a moment later.
  bool met = false;
  while (!(met = done()) && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return met;
}

std::string probe_page(const qv_engine_api* api, qv_window* window, const std::string& fn,
                       const std::string& args, int attempts) {
  struct Result {
    const qv_engine_api* api;
    bool done = false;
    std::string text, error;
  } r{api, false, {}, {}};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    qv_value* name = api->value_text(fn.data(), fn.size());
    qv_value* json = api->value_text(args.data(), args.size());
    const qv_value* argv[] = {name, json};
    qv_element* root = api->window_root(window);
    r = {api, false, {}, {}};
    if (root) {
      api->element_call(
          root, "probe", 2, argv,
          [](void* user, const qv_value* result, const char* error) {
            auto* r = static_cast<Result*>(user);
            r->done = true;
            if (result) {
              char* text = r->api->value_debug_text(result);
              r->text = text ? text : "";
              r->api->text_free(text);
            }
            if (error) r->error = error;
          },
          &r);
      api->element_release(root);
      EXPECT_TRUE(pump_until([&] { return r.done; })) << fn;
    } else {
      // No page yet: let the loop run a little before the next try.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    }
    api->value_release(name);
    api->value_release(json);
    if (r.done && r.error.empty()) break;
  }
  EXPECT_EQ(r.error, "") << fn;
  return r.text;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestPage::TestPage(const qv_engine_api* engine, std::vector<Method> methods,
                   const std::string& html, const char* name)
    : api(engine), w(engine->window_create(0x96)) {
  qv_handler h = to_engine(std::make_unique<MethodTableHandler>(api, std::move(methods)));
  api->window_attach_handler(w, &h);
  api->window_load_html(w, html.data(), html.size(), name);
  api->window_show(w);
}

TestPage::~TestPage() { api->window_destroy(w); }

std::string TestPage::call(const std::string& fn, const std::string& args) {
  return probe_page(api, w, fn, args);
}

std::string TestPage::ok(const std::string& fn, const std::string& args) {
  const std::string s = call(fn, args);
  EXPECT_EQ(s.rfind("{\"ok\":", 0), 0u) << fn << " " << s;
  return s.size() > 7 ? s.substr(6, s.size() - 7) : s;
}

std::string compose_ui_page(const std::string& page, const std::string& ui_dir) {
  return compose_page_parts(page, [&](std::string_view name) -> std::optional<std::string> {
    const std::string path = ui_dir + "/" + std::string(name);
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    return read_text_file(path);
  });
}

testing::Environment* add_page_test_environment(const qv_engine_api** api) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  return testing::AddGlobalTestEnvironment(new RealEngineEnvironment(api));
}

std::string compose_test_page(const std::string& ui_dir, const std::string& head,
                              const char* probes, const std::string& page) {
  std::string html = read_text_file(ui_dir + "/" + page);
  const size_t body = html.find("<body>");
  if (body == std::string::npos)
    ADD_FAILURE() << page << " has no <body>";
  else
    html.insert(body + 6, head);
  html.insert(html.rfind("</body>"), std::string(kPageProbes) + probes);
  return compose_ui_page(html, ui_dir);
}

Value texts_value(const qv_engine_api* api, const std::vector<std::string>& list) {
  Value array{api, api->value_array()};
  for (size_t i = 0; i < list.size(); ++i) {
    Value v = Value::text(api, list[i]);
    api->value_set_at(const_cast<qv_value*>(array.get()), i, v.get());
  }
  return array;
}

Value i32s_value(const qv_engine_api* api, const std::vector<int32_t>& list) {
  Value array{api, api->value_array()};
  for (size_t i = 0; i < list.size(); ++i) {
    Value v = Value::i32(api, list[i]);
    api->value_set_at(const_cast<qv_value*>(array.get()), i, v.get());
  }
  return array;
}

Value connect_status_value(const qv_engine_api* api, int32_t status, bool key_confirmed,
                           std::string_view id) {
  Value array{api, api->value_array()};
  Value items[] = {Value::i32(api, status), Value::boolean(api, key_confirmed),
                   Value::text(api, id)};
  for (size_t i = 0; i < 3; ++i)
    api->value_set_at(const_cast<qv_value*>(array.get()), i, items[i].get());
  return array;
}

void add_flag_methods(const qv_engine_api* api, std::vector<Method>& out,
                      std::map<std::string, bool>* state,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    out.push_back({name, {}, [state, api, n = std::string(name)](const std::vector<Arg>&) {
                     return Value::boolean(api, (*state)[n]);
                   }});
  }
}

void add_text_methods(const qv_engine_api* api, std::vector<Method>& out,
                      std::map<std::string, std::string>* state,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    out.push_back({name, {}, [state, api, n = std::string(name)](const std::vector<Arg>&) {
                     return Value::text(api, (*state)[n]);
                   }});
  }
}

void add_main_window_state_methods(const qv_engine_api* api, std::vector<Method>& out,
                                   std::map<std::string, bool>* flags,
                                   std::map<std::string, std::string>* texts) {
  add_flag_methods(
      api, out, flags,
      {"is_outgoing_only", "is_incoming_only", "is_disable_installation", "is_disable_account",
       "is_disable_settings", "is_disable_ab", "is_custom_client", "using_public_server",
       "current_is_wayland", "is_login_wayland", "is_installed", "is_permanent_password_set",
       "is_local_permanent_password_set", "recent_sessions_updated", "is_xfce", "get_remember"});
  add_text_methods(api, out, texts,
                   {"get_id", "get_error", "get_software_update_url", "get_remote_id",
                    "temporary_password", "get_app_name", "get_icon", "get_new_version",
                    "is_remote_modify_enabled_by_control_permissions"});
}

void add_granted_permissions(const qv_engine_api* api, std::vector<Method>& out) {
  for (const char* name : {"is_can_screen_recording", "is_process_trusted", "is_installed_daemon"})
    out.push_back({name, {ArgKind::kBool}, [api](const std::vector<Arg>&) {
                     return Value::boolean(api, true);
                   }});
}

void add_recorded_methods(std::vector<Method>& out, std::vector<std::string>* calls,
                          const std::vector<std::pair<const char*, std::vector<ArgKind>>>& methods,
                          CallLine line) {
  for (const auto& [name, kinds] : methods) {
    out.push_back({name, kinds, [calls, line, n = std::string(name)](const std::vector<Arg>& a) {
                     calls->push_back(line(n, a));
                     return Value();
                   }});
  }
}

void add_main_window_changes(std::vector<Method>& out, std::vector<std::string>* calls,
                             CallLine line) {
  using K = ArgKind;
  add_recorded_methods(out, calls,
                       {{"update_temporary_password", {}},
                        {"set_permanent_password", {K::kString}},
                        {"set_remote_id", {K::kString}},
                        {"new_remote", {K::kString, K::kString, K::kBool}},
                        {"open_url", {K::kString}},
                        {"closing", {K::kI32, K::kI32, K::kI32, K::kI32}}},
                       std::move(line));
}

void add_option_methods(const qv_engine_api* api, std::vector<Method>& out,
                        std::map<std::string, std::string>* options,
                        std::vector<std::string>* calls) {
  out.push_back({"get_option", {ArgKind::kString}, [options, api](const std::vector<Arg>& a) {
                   return Value::text(api, (*options)[std::get<std::string>(a[0])]);
                 }});
  out.push_back({"set_option",
                 {ArgKind::kString, ArgKind::kString},
                 [options, calls](const std::vector<Arg>& a) {
                   (*options)[std::get<std::string>(a[0])] = std::get<std::string>(a[1]);
                   calls->push_back(call_line("set_option", a));
                   return Value();
                 }});
}

void add_still_window_methods(const qv_engine_api* api, std::vector<Method>& out) {
  out.push_back({"get_size", {}, [api](const std::vector<Arg>&) {
                   return i32s_value(api, {0, 0, 0, 0});
                 }});
  out.push_back(
      {"get_mouse_time", {}, [api](const std::vector<Arg>&) { return Value::f64(api, 0.0); }});
}

void add_empty_session_lists(const qv_engine_api* api, std::vector<Method>& out) {
  for (const char* name : {"get_recent_sessions", "get_fav"})
    out.push_back({name, {}, [api](const std::vector<Arg>&) {
                     return Value{api, api->value_array()};
                   }});
}

std::string screenshot(const std::string& path) {
  const std::string cmd = "import -window root -depth 8 rgb:" + path + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t colours(const std::string& rgb) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3 * 7)
    seen.insert(uint8_t(rgb[i]) << 16 | uint8_t(rgb[i + 1]) << 8 | uint8_t(rgb[i + 2]));
  return seen.size();
}

std::string call_line(std::string name, const std::vector<Arg>& args) {
  for (const Arg& x : args) {
    if (auto* s = std::get_if<std::string>(&x)) name += " " + *s;
    if (auto* b = std::get_if<bool>(&x)) name += *b ? " true" : " false";
    if (auto* i = std::get_if<int32_t>(&x)) name += " " + std::to_string(*i);
  }
  return name;
}

std::string painted_screen(const std::string& path, size_t min_colours) {
  std::string shot;
  EXPECT_TRUE(pump_until([&] {
    shot = screenshot(path);
    return colours(shot) > min_colours;
  })) << colours(shot);
  return shot;
}

size_t differing_pixels(const std::string& a, const std::string& b) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3)
    n += a.compare(i, 3, b, i, 3) != 0;
  return n;
}

void expect_themes_paint_differently(
    const std::string& name,
    const std::function<std::string(const std::string& theme, const std::string& path)>& paint) {
  const std::string stem = testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  const std::string light = paint("", stem + "-light.rgb");
  const std::string dark = paint("Y", stem + "-dark.rgb");
  std::remove((stem + "-light.rgb").c_str());
  std::remove((stem + "-dark.rgb").c_str());
  ASSERT_EQ(light.size(), 1920u * 1080u * 3u);
  ASSERT_EQ(dark.size(), light.size());
  const size_t differing = differing_pixels(light, dark);
  // The window is 800 by 600 of the 1920 by 1080 screen: most of it changes.
  EXPECT_GT(differing, 800u * 600u / 2) << differing;
}

}  // namespace libquorvane::ui

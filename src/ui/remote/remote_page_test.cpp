// ctest-label: integration
// The session page on the real engine and X server: the pointer over the video box reaches the
// handler as "enter", "send_mouse" in remote coordinates and "leave"; a password prompt pushed by
// the session takes the typed password to "login"; the toolbar at the top edge asks for a voice
// call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/process.h"
#include "src/ui/engine_test_support.h"
#include "src/ui/remote/page_callbacks.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui::remote {
namespace {

using nlohmann::json;

const qv_engine_api* g_api = nullptr;

// One X server, bus and engine for the process.
[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new RealEngineEnvironment(&g_api));

std::string text_arg(const Arg& a) { return std::get<std::string>(a); }

// The handler methods the page uses, each call noted as "name arg arg ...".
std::unique_ptr<Handler> recording_handler(std::vector<std::string>* calls, bool* attached) {
  const qv_engine_api* api = g_api;
  auto note = [calls](std::string line) {
    calls->push_back(std::move(line));
    return Value();
  };
  std::vector<Method> methods = {
      {"send_mouse",
       {ArgKind::kI32, ArgKind::kI32, ArgKind::kI32, ArgKind::kBool, ArgKind::kBool, ArgKind::kBool,
        ArgKind::kBool},
       [note](const std::vector<Arg>& a) {
         return note("send_mouse " + std::to_string(std::get<int32_t>(a[0])) + " " +
                     std::to_string(std::get<int32_t>(a[1])) + " " +
                     std::to_string(std::get<int32_t>(a[2])));
       }},
      {"enter",
       {ArgKind::kString},
       [note](const std::vector<Arg>& a) { return note("enter " + text_arg(a[0])); }},
      {"leave",
       {ArgKind::kString},
       [note](const std::vector<Arg>& a) { return note("leave " + text_arg(a[0])); }},
      {"request_voice_call",
       {},
       [note](const std::vector<Arg>&) { return note("request_voice_call"); }},
      {"close_voice_call",
       {},
       [note](const std::vector<Arg>&) { return note("close_voice_call"); }},
      {"get_keyboard_mode", {}, [api](const std::vector<Arg>&) { return Value::text(api, "map"); }},
      {"login",
       {ArgKind::kString, ArgKind::kString, ArgKind::kString, ArgKind::kBool},
       [note](const std::vector<Arg>& a) {
         return note("login " + text_arg(a[0]) + "|" + text_arg(a[1]) + "|" + text_arg(a[2]) + "|" +
                     (std::get<bool>(a[3]) ? "true" : "false"));
       }},
  };
  return std::make_unique<DispatchHandler>(QV_EVENTS_BEHAVIOR, Dispatcher(api, std::move(methods)),
                                           [attached](qv_element*) { *attached = true; });
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry window_geometry(const std::string& xid) {
  Geometry g;
  auto out = base::run_process({"xdotool", "getwindowgeometry", "--shell", xid});
  if (!out) return g;
  auto field = [&](const std::string& k) {
    auto at = out->out.find("\n" + k + "=");
    return at == std::string::npos ? 0 : std::atoi(out->out.c_str() + at + k.size() + 2);
  };
  g = {field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
  return g;
}

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r = base::run_process(args);
  ASSERT_TRUE(r) << r.error().message();
}

bool has(const std::vector<std::string>& calls, const std::string& line) {
  for (const auto& c : calls)
    if (c == line) return true;
  return false;
}

// Page calls run in order: once a later one is done, the page has run every earlier push.
void settle(qv_element* root) {
  bool done = false;
  ASSERT_EQ(g_api->element_call(
                root, "adaptSize", 0, nullptr,
                [](void* user, const qv_value*, const char*) { *static_cast<bool*>(user) = true; },
                &done),
            0);
  ASSERT_TRUE(pump_until([&] { return done; }));
}

TEST(RemotePageTest, PointerPasswordPromptAndToolbarReachTheHandler) {
  const char* source = std::getenv("PELVANTOR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream file(std::string(source) + "/ui/remote.html");
  std::stringstream html;
  html << file.rdbuf();
  ASSERT_FALSE(html.str().empty());

  struct Host {
    std::vector<std::string> calls;
    bool attached = false;
  } host_state;
  qv_window* w = g_api->window_create(0x96);
  ASSERT_NE(w, nullptr);
  g_api->window_set_title(w, "RemotePageTest");
  qv_host host{};
  host.object = &host_state;
  host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
    auto* h = static_cast<Host*>(object);
    if (std::string_view(name) != "native-remote") return 0;
    *out = to_engine(recording_handler(&h->calls, &h->attached));
    return 1;
  };
  g_api->window_set_host(w, &host);
  const std::string page = compose_ui_page(html.str(), std::string(source) + "/ui");
  g_api->window_load_html(w, page.data(), page.size(), "remote.html");
  g_api->window_show(w);
  ASSERT_TRUE(pump_until([&] { return host_state.attached; }));
  qv_element* root = g_api->window_root(w);
  ASSERT_NE(root, nullptr);
  SessionPage session_page(g_api, {}, {});
  session_page.attach(root);
  // The remote display is twice the window's size at an offset, so a mapped point shows.
  std::string xid;
  ASSERT_TRUE(pump_until([&] {
    auto id = base::run_process({"xdotool", "search", "--name", "RemotePageTest"});
    if (id && !id->out.empty()) xid = id->out.substr(0, id->out.find('\n'));
    return !xid.empty() && window_geometry(xid).width > 0;
  }));
  const Geometry g = window_geometry(xid);
  ASSERT_LT(g.x + g.width, 1900) << "the window must leave room to leave it";
  session_page.call("setDisplay", json::array({100, 50, 2 * g.width, 2 * g.height, false, 1.0}));

  settle(root);

  xdotool({"mousemove", "--sync", std::to_string(g.x + g.width / 2),
           std::to_string(g.y + g.height / 2)});
  xdotool({"click", "1"});
  const std::string at =
      std::to_string(100 + g.width) + " " + std::to_string(50 + g.height);  // the centre
  EXPECT_TRUE(pump_until([&] {
    return has(host_state.calls, "send_mouse 9 " + at) &&
           has(host_state.calls, "send_mouse 10 " + at);
  })) << testing::PrintToString(host_state.calls);
  EXPECT_TRUE(has(host_state.calls, "enter map")) << testing::PrintToString(host_state.calls);
  EXPECT_TRUE(has(host_state.calls, "send_mouse 0 " + at))
      << testing::PrintToString(host_state.calls);

  xdotool({"mousemove", "--sync", "1910", "1070"});
  EXPECT_TRUE(pump_until([&] { return has(host_state.calls, "leave map"); }))
      << testing::PrintToString(host_state.calls);

  session_page.msgbox("input-password", "Password Required", "", "");
  xdotool({"windowfocus", "--sync", xid});
  settle(root);
  xdotool({"type", "--delay", "20", "s3cr3t!"});
  xdotool({"key", "Return"});
  EXPECT_TRUE(pump_until([&] { return has(host_state.calls, "login ||s3cr3t!|false"); }))
      << testing::PrintToString(host_state.calls);

  // The toolbar comes at the top edge and its button asks for a call (the call's states come
  // from the session: the voice-call test ends a call with the same button). The web process
  // merges pointer moves that reach it while it is busy, so each move waits for what the page
  // makes of it: a move over the video box, or "leave" when the pointer goes onto the toolbar.
  const auto presses = [&] {
    std::size_t n = 0;
    for (const auto& c : host_state.calls) n += c.starts_with("send_mouse 9 ");
    return n;
  };
  auto move = [&](int x, int y, std::vector<std::string> any_of) {
    const std::size_t from = host_state.calls.size();
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    EXPECT_TRUE(pump_until([&] {
      for (std::size_t i = from; i < host_state.calls.size(); ++i)
        for (const auto& prefix : any_of)
          if (host_state.calls[i].starts_with(prefix)) return true;
      return false;
    })) << x
        << "," << y << "\n"
        << testing::PrintToString(host_state.calls);
  };
  const std::size_t pressed_before = presses();
  const int middle = g.x + g.width / 2;
  move(middle, g.y, {"send_mouse 0 "});
  move(middle, g.y + 14, {"leave "});
  xdotool({"click", "1"});
  EXPECT_TRUE(pump_until([&] { return has(host_state.calls, "request_voice_call"); }))
      << testing::PrintToString(host_state.calls);
  // Brought by the edge beside it and never entered, the toolbar goes as the pointer leaves the
  // edge: a click where it was is the peer's.
  move(g.x + 10, g.y, {"send_mouse 0 "});
  move(middle, g.y + g.height / 2, {"send_mouse 0 "});
  move(middle, g.y + 14, {"send_mouse 0 ", "leave "});
  xdotool({"click", "1"});
  EXPECT_TRUE(pump_until([&] {
    return presses() == pressed_before + 1 ||
           std::count(host_state.calls.begin(), host_state.calls.end(), "request_voice_call") > 1;
  }));
  EXPECT_EQ(presses(), pressed_before + 1) << testing::PrintToString(host_state.calls);
  EXPECT_EQ(std::count(host_state.calls.begin(), host_state.calls.end(), "request_voice_call"), 1);

  session_page.detach();
  g_api->element_release(root);
  g_api->window_destroy(w);
}

}  // namespace
}  // namespace libquorvane::ui::remote

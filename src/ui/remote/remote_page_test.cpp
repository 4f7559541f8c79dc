// ctest-label: integration
// The session page on the real engine and X server: the pointer over the video box reaches the
// handler as "enter", "send_mouse" in remote coordinates and "leave"; a password prompt pushed by
// the session takes the typed password to "login"; the toolbar's voice-call control asks for a
// call and ends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
  // The page's questions this test does not set answer undefined, as an unset option would:
  // the page then takes its defaults without logging a failed call.
  class Answering : public DispatchHandler {
   public:
    using DispatchHandler::DispatchHandler;
    int script_call(qv_element* e, std::string_view name, size_t argc, qv_value* const* argv,
                    qv_value** result) override {
      const int r = DispatchHandler::script_call(e, name, argc, argv, result);
      if (r != QV_NOT_HANDLED) return r;
      *result = g_api->value_undefined();
      return QV_HANDLED;
    }
  };
  return std::make_unique<Answering>(QV_EVENTS_BEHAVIOR, Dispatcher(api, std::move(methods)),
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
                root, "updatePrivacyMode", 0, nullptr,
                [](void* user, const qv_value*, const char*) { *static_cast<bool*>(user) = true; },
                &done),
            0);
  ASSERT_TRUE(pump_until([&] { return done; }));
}

// Where the page lies its video box and the voice-call control (window coordinates).
constexpr const char* kProbes = R"(<script>
function probe(name, args) {
  try { return {ok: window[name].apply(null, JSON.parse(args))}; }
  catch (e) { return {err: String(e && e.message)}; }
}
function focusedName() { var a = document.activeElement; return a ? a.name || a.tagName : ''; }
function boxShown() { return !!document.querySelector('#msgbox .box'); }
function rectOf(s) {
  var e = document.querySelector(s);
  if (!e) return null;
  var r = e.getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
}
</script>)";

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

TEST(RemotePageTest, PointerPasswordPromptAndToolbarReachTheHandler) {
  const char* source = std::getenv("PELVANTOR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream file(std::string(source) + "/ui/remote.html");
  std::stringstream html;
  html << file.rdbuf();
  ASSERT_FALSE(html.str().empty());
  std::string text = html.str();
  text.insert(text.rfind("</body>"), kProbes);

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
  const std::string page = compose_ui_page(text, std::string(source) + "/ui");
  g_api->window_load_html(w, page.data(), page.size(), "remote.html");
  g_api->window_show(w);
  ASSERT_TRUE(pump_until([&] { return host_state.attached; }));
  qv_element* root = g_api->window_root(w);
  ASSERT_NE(root, nullptr);
  SessionPage session_page(g_api, {}, {});
  session_page.attach(root);
  // The window where the pointer can leave it. (Without a window manager the X server keeps the
  // size the window was mapped at; the page lays itself out in what it has.)
  std::string xid;
  ASSERT_TRUE(pump_until([&] {
    auto id = base::run_process({"xdotool", "search", "--name", "RemotePageTest"});
    if (id && !id->out.empty()) xid = id->out.substr(0, id->out.find('\n'));
    return !xid.empty() && window_geometry(xid).width > 0;
  }));
  ASSERT_LT(window_geometry(xid).x + window_geometry(xid).width, 1900)
      << "the window must leave room to leave it";
  // A peer with one display at an offset, the display smaller than the window.
  session_page.call(
      "updatePi",
      json::array({json{
          {"username", "ann"},
          {"hostname", "box"},
          {"platform", "Linux"},
          {"version", "1.3.0"},
          {"displays", json::array({json{{"x", 100}, {"y", 50}, {"width", 400}, {"height", 300}}})},
          {"current_display", 0}}}));
  session_page.call("setDisplay", json::array({100, 50, 400, 300, false, 1.0}));
  session_page.call("closeSuccess", json::array());
  settle(root);
  auto rect_of = [&](const std::string& selector) {
    Rect r;
    const std::string answer = probe_page(g_api, w, "rectOf", "[\"" + selector + "\"]");
    const auto open = answer.find('['), close = answer.find(']');
    if (open == std::string::npos || close == std::string::npos) return r;
    std::sscanf(answer.substr(open + 1, close - open - 1).c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w,
                &r.h);
    return r;
  };
  // The "connecting" box goes 60 ms after the session is ready.
  ASSERT_TRUE(pump_until([&] { return probe_page(g_api, w, "boxShown") == "{\"ok\":false}"; }));
  Rect video;
  ASSERT_TRUE(pump_until([&] { return (video = rect_of("#handler")).w == 400; }));
  ASSERT_EQ(video.h, 300);

  // The middle of the video is the middle of the display. On a loaded machine the window and
  // the page may still be settling when the first click goes: the pointer comes in from
  // outside, at the video's middle where the page lays it now, and clicks again until both the
  // move to the middle and the click have arrived.
  const std::string at = "300 200";
  auto clicked = [&] {
    return has(host_state.calls, "send_mouse 9 0 0") && has(host_state.calls, "send_mouse 10 0 0");
  };
  auto arrived = [&] { return clicked() && has(host_state.calls, "send_mouse 0 " + at); };
  for (int attempt = 0; attempt < 10 && !arrived(); ++attempt) {
    const Geometry now = window_geometry(xid);
    const Rect box = rect_of("#handler");
    xdotool({"mousemove", "--sync", "1910", "1070"});
    xdotool({"mousemove", "--sync", std::to_string(now.x + box.x + 200),
             std::to_string(now.y + box.y + 150)});
    xdotool({"click", "1"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    pump_until([&] { return arrived() || std::chrono::steady_clock::now() >= until; });
  }
  EXPECT_TRUE(clicked()) << testing::PrintToString(host_state.calls);
  EXPECT_TRUE(has(host_state.calls, "enter map")) << testing::PrintToString(host_state.calls);
  EXPECT_TRUE(has(host_state.calls, "send_mouse 0 " + at))
      << testing::PrintToString(host_state.calls);

  // Leaving after the click is told too.
  const size_t before_leave = host_state.calls.size();
  xdotool({"mousemove", "--sync", "1910", "1070"});
  EXPECT_TRUE(pump_until([&] {
    return std::find(host_state.calls.begin() + static_cast<std::ptrdiff_t>(before_leave),
                     host_state.calls.end(), "leave map") != host_state.calls.end();
  })) << testing::PrintToString(host_state.calls);

  session_page.msgbox("input-password", "Password Required", "", "");
  xdotool({"windowfocus", "--sync", xid});
  // The box shows 60 ms after the session's call and gives its field the focus.
  ASSERT_TRUE(
      pump_until([&] { return probe_page(g_api, w, "focusedName") == "{\"ok\":\"password\"}"; }));
  xdotool({"type", "--delay", "20", "s3cr3t!"});
  xdotool({"key", "Return"});
  EXPECT_TRUE(pump_until([&] { return has(host_state.calls, "login ||s3cr3t!|false"); }))
      << testing::PrintToString(host_state.calls);
  session_page.call("closeSuccess", json::array());
  ASSERT_TRUE(pump_until([&] { return probe_page(g_api, w, "boxShown") == "{\"ok\":false}"; }));

  // The voice-call control in the middle of the header asks for a call; once the call runs
  // (the session says so) the same control ends it. The page centres its toolbar a moment after
  // it lays the header out.
  Rect voice;
  const Geometry shown = window_geometry(xid);
  pump_until([&] {
    voice = rect_of("#voice-call");
    return voice.w > 0 && std::abs(voice.x + voice.w / 2 - shown.width / 2) <= 2;
  });
  ASSERT_GT(voice.w, 0);
  EXPECT_NEAR(voice.x + voice.w / 2, shown.width / 2, 2);
  xdotool({"mousemove", "--sync", std::to_string(shown.x + voice.x + voice.w / 2),
           std::to_string(shown.y + voice.y + voice.h / 2)});
  xdotool({"click", "1"});
  EXPECT_TRUE(pump_until([&] { return has(host_state.calls, "request_voice_call"); }))
      << testing::PrintToString(host_state.calls);
  session_page.call("onVoiceCallStart", json::array());
  settle(root);
  xdotool({"click", "1"});
  EXPECT_TRUE(pump_until([&] { return has(host_state.calls, "close_voice_call"); }))
      << testing::PrintToString(host_state.calls);
  EXPECT_EQ(std::count(host_state.calls.begin(), host_state.calls.end(), "request_voice_call"), 1);

  session_page.detach();
  g_api->element_release(root);
  g_api->window_destroy(w);
}

}  // namespace
}  // namespace libquorvane::ui::remote

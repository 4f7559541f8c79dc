// ctest-label: integration
// The session window's page in the real engine, composed as the program composes it, with a
// session handler that answers from a state the test sets and records what the page asked for.
// The page's timers are fake from its first line, so that delays show and run when a test says:
// the menus by peer version and platform, permissions, the toolbar, displays, view styles and
// the window's size, the wheel, the cursor, the quality monitor, and the light and dark pictures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"
#include "src/ui/remote/page_callbacks.h"
#include "src/ui_interface/translations.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui::remote {
namespace {

using nlohmann::json;

const qv_engine_api* g_api = nullptr;

[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

std::string source_dir() {
  const char* s = std::getenv("PELVANTOR_SOURCE_DIR");
  return s ? s : "";
}

// Installed before the page's own script, after the timers the test runs by hand
// (kPageFakeTimers); and probes after it.
constexpr const char* kSettle = R"(<script>
// Every timer, also those the run itself set, except the window-state poll.
function settle() {
  for (var i = 0; i < 10; ++i) {
    var due = timers.filter(function (t) { return !t.cancelled && !t.ran && t.f !== checkWindowState; });
    if (!due.length) break;
    due.forEach(function (t) { t.ran = true; t.f(); });
  }
  return true;
}
var logged = [];
</script>)";

constexpr const char* kProbes = R"(<script>
var realLog = console.log;
console.log = function (s) { logged.push(String(s)); realLog(s); };
function pending() { return timers.filter(function (t) { return !t.cancelled && !t.ran && t.f !== checkWindowState; }).map(function (t) { return t.ms; }); }
// The entries a menu shows: ids, "-" for a separator, "*" after a marked entry, "!" after a
// disabled one.
function entries(id) {
  var m = q('#' + id);
  if (!m) return null;
  return Array.from(m.children).filter(function (e) { return !e.hidden; }).map(function (e) {
    if (e.tagName == 'HR') return '-';
    return e.id + (e.classList.contains('selected') ? '*' : '') + (e.classList.contains('disabled') ? '!' : '');
  });
}
function menus() { settle(); return [entries('display-options'), entries('keyboard-options'), entries('action-options')]; }
function click(s) { q(s).click(); settle(); return true; }
function label(s) { return q(s).getAttribute('aria-label'); }
function keyUp(code) {
  var e = new KeyboardEvent('keyup', {bubbles: true});
  Object.defineProperty(e, 'keyCode', {get: function () { return code; }});
  document.dispatchEvent(e);
  return true;
}
function toolbar() {
  settle();
  var h = q('header').getBoundingClientRect(), t = q('#window-toolbar').getBoundingClientRect();
  var v = q('#voice-call').getBoundingClientRect();
  return [Math.round(t.left - h.left), Math.round((h.width - t.width) / 2), Math.round(v.left + v.width / 2),
          Math.round(h.left + h.width / 2), q('#window-toolbar').style.visibility];
}
function videoSize() { var v = q('#handler'); return [v.offsetWidth, v.offsetHeight, display_scale, cursor_scale]; }
function bodySize() { return bodyArea(); }
function windowBox() { return view.box(); }
// A mouse event on the video at (x, y) within it.
function mouse(type, x, y, button, more) {
  var r = q('#handler').getBoundingClientRect();
  var init = Object.assign({clientX: r.left + x, clientY: r.top + y, button: button || 0, bubbles: true, cancelable: true}, more || {});
  var e = type == 'wheel' ? new WheelEvent('wheel', init) : new MouseEvent(type, init);
  q('#handler').dispatchEvent(e);
  return true;
}
function wheelAt(rawX, rawY, ms) { return wheelDeltas(rawX, rawY, ms); }
// A PNG of w×h in one colour, as the bytes the program sends.
function png(w, h) {
  var c = document.createElement('canvas');
  c.width = w; c.height = h;
  var g = c.getContext('2d');
  g.fillStyle = '#c03030';
  g.fillRect(0, 0, w, h);
  var s = atob(c.toDataURL('image/png').split(',')[1]);
  var u = new Uint8Array(s.length);
  for (var i = 0; i < s.length; ++i) u[i] = s.charCodeAt(i);
  return u;
}
function sendCursor(id, w, h, hx, hy) { setCursorData(id, hx, hy, w, h, png(w, h)); return true; }
function cursorIds() { return Object.keys(cursors).sort(); }
// Bounds of a few shapes, in shapes and in images of sendCursor's w×h.
function limitCursors(shapes, images, w, h) {
  MAX_CURSORS = shapes;
  MAX_CURSOR_BYTES = images * png(w, h).byteLength;
  return true;
}
function cursorState() {
  var o = q('#cursor');
  return {id: cur_id, w: o.style.width, h: o.style.height, shown: o.style.display != 'none',
          left: o.style.left, top: o.style.top, pointer: q('#handler').style.cursor != '',
          logs: logged.filter(function (l) { return l.indexOf('Cursor image scale') == 0; })};
}
function monitor() {
  var m = q('#quality-monitor');
  return [m.hidden, Array.from(m.children).map(function (l) { return l.textContent; })];
}
function boxInfo() {
  settle();
  var b = q('#msgbox .box');
  return b ? [b.querySelector('.caption').textContent, b.querySelector('.content').textContent] : null;
}
function press(label) { boxButton(label).click(); settle(); return boxInfo(); }
// The due timers run newest first, as a busy page may run them; a box the program asks for.
function runTimersNewestFirst() {
  var due = timers.filter(function (t) { return !t.cancelled && !t.ran && t.f !== checkWindowState; });
  due.reverse().forEach(function (t) { t.ran = true; t.f(); });
  return true;
}
function askBox(type, title, text) { q('#handler').msgbox_retry(type, title, text, '', false); return true; }
function fillNote(t) { settle(); q('#msgbox textarea').value = t; return true; }
function noteText() { settle(); return q('#msgbox textarea').value; }
// The window's state as the test sets it, and the states the page asked for.
var fake_state = 1, asked_states = [];
function fakeWindow(state) {
  fake_state = state;
  getWindowState = function () { return fake_state; };
  setWindowState = function (s) { asked_states.push(s); fake_state = s; };
  checkWindowState();
  settle();
  return true;
}
function takeStates() { var a = asked_states; asked_states = []; settle(); return a; }
function headerState() {
  var fs = q('#fullscreen'), max = q('#maximize');
  return [q('header').style.display != 'none', fs ? fs.classList.contains('active') : null, max ? max.disabled : null];
}
function pointerAt(y) {
  document.dispatchEvent(new MouseEvent('mousemove', {clientX: 300, clientY: y, bubbles: true}));
  return pending();
}
function fillBox(name, value) {
  settle();
  var i = document.querySelector('#msgbox [name="' + name + '"]');
  if (i.type == 'checkbox') { i.checked = value; i.dispatchEvent(new Event('change', {bubbles: true})); }
  else { i.value = value; i.dispatchEvent(new Event('input', {bubbles: true})); }
  var slider = q('#msgbox [name="bitrate"]');
  return [slider ? slider.max : '', (q('#msgbox .bitrate-label') || {}).textContent || ''];
}
function dark(on) { document.documentElement.classList.toggle('darktheme', on); return true; }
function headerTexts() { return Array.from(document.querySelectorAll('#window-toolbar .header-title, #displays .display')).map(function (e) { return e.textContent + (e.classList.contains('current') ? '*' : ''); }); }
</script>)";

std::string session_page() {
  return compose_test_page(source_dir() + "/ui", std::string(kPageFakeTimers) + kSettle, kProbes,
                           "remote.html");
}

int version_cmp(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  for (;;) {
    std::string pa, pb;
    const bool more_a = static_cast<bool>(std::getline(x, pa, '.'));
    const bool more_b = static_cast<bool>(std::getline(y, pb, '.'));
    if (!more_a && !more_b) return 0;
    const int na = more_a ? std::atoi(pa.c_str()) : 0, nb = more_b ? std::atoi(pb.c_str()) : 0;
    if (na != nb) return na < nb ? -1 : 1;
  }
}

// What the session's handler answers, as the test sets it, and what the page asked it to do.
struct Session {
  // Answers by method name, or by "name first-text-argument" (toggles, options).
  std::map<std::string, json> answers;
  std::set<std::string> toggles;
  std::vector<std::string> calls;
  // The handler's "t": the key itself unless a test sets the program's lookup.
  const ui_interface::Translator* translator = nullptr;
};

class EnglishInputs final : public ui_interface::TranslationInputs {
 public:
  std::string lang_option() override { return "en"; }
  std::string app_name() override { return "Quorvane"; }
  std::optional<std::string> environment(const char*) override { return std::nullopt; }
};

const ui_interface::Translator& english_translator() {
  static EnglishInputs inputs;
  static const ui_interface::Translator translator(inputs);
  return translator;
}

// Questions are answered and not recorded; everything else is recorded as "name arg ...".
bool is_question(std::string_view name) {
  return name.starts_with("get_") || name.starts_with("is_") || name == "t" ||
         name == "version_cmp" || name == "alternative_codecs" || name == "has_file_clipboard" ||
         name == "peer_platform";
}

std::string arg_text(const qv_value* v) {
  const char* s = nullptr;
  size_t n = 0;
  int32_t i = 0;
  int b = 0;
  double d = 0;
  if (g_api->value_get_text(v, &s, &n) == 0) return std::string(s, n);
  if (g_api->value_get_bool(v, &b) == 0) return b ? "true" : "false";
  if (g_api->value_get_int(v, &i) == 0) return std::to_string(i);
  if (g_api->value_get_float(v, &d) == 0) {
    std::ostringstream o;
    o << d;
    return o.str();
  }
  char* t = g_api->value_debug_text(v);
  std::string out = t ? t : "";
  std::free(t);
  return out;
}

class SessionHandler : public Handler {
 public:
  explicit SessionHandler(Session* s) : s_(s) {}
  uint32_t subscription() const override { return QV_EVENTS_BEHAVIOR; }
  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    std::vector<std::string> args;
    for (size_t i = 0; i < argc; ++i) args.push_back(arg_text(argv[i]));
    if (!is_question(name)) {
      std::string line(name);
      for (const auto& a : args) line += " " + a;
      s_->calls.push_back(line);
    }
    json answer;
    const std::string key = std::string(name) + (args.empty() ? "" : " " + args[0]);
    if (name == "t") {
      const std::string asked = args.empty() ? "" : args[0];
      answer = s_->translator ? s_->translator->translate(asked) : asked;
    } else if (name == "version_cmp" && args.size() == 2) {
      answer = version_cmp(args[0], args[1]);
    } else if (name == "get_toggle_option" && !args.empty()) {
      answer = s_->toggles.count(args[0]) > 0;
    } else if (name == "toggle_option" && !args.empty()) {
      if (!s_->toggles.erase(args[0])) s_->toggles.insert(args[0]);
    } else if (auto it = s_->answers.find(key); it != s_->answers.end()) {
      answer = it->second;
    } else if (auto by_name = s_->answers.find(std::string(name)); by_name != s_->answers.end()) {
      answer = by_name->second;
    } else if (name.starts_with("get_") && name != "get_size" && name != "get_default_pi" &&
               name != "get_custom_image_quality") {
      answer = "";
    } else if (name.starts_with("is_")) {
      answer = false;
    }
    if (name == "save_view_style" && !args.empty()) s_->answers["get_view_style"] = args[0];
    if (name == "save_image_quality" && !args.empty()) s_->answers["get_image_quality"] = args[0];
    if (name == "save_keyboard_mode" && !args.empty()) s_->answers["get_keyboard_mode"] = args[0];
    if (name == "set_option" && args.size() == 2) s_->answers["get_option " + args[0]] = args[1];
    *result = json_to_value(g_api, answer).release();
    return QV_HANDLED;
  }

 private:
  Session* s_;
};

json linux_pi(int displays = 1) {
  json list = json::array();
  for (int i = 0; i < displays; ++i)
    list.push_back(
        {{"x", i * 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"cursor_embedded", false}});
  return {{"username", "ann"},    {"hostname", "box"},
          {"platform", "Linux"},  {"version", "1.3.0"},
          {"displays", list},     {"current_display", 0},
          {"sas_enabled", false}, {"platform_additions", json::object()}};
}

Session ready_session() {
  Session s;
  s.answers["get_id"] = "123456789";
  s.answers["get_keyboard_mode"] = "map";
  s.answers["get_size"] = json::array({0, 0, 0, 0});
  s.answers["get_default_pi"] = json::object();
  s.answers["alternative_codecs"] = json::array({false, false, false, false});
  s.answers["is_keyboard_mode_supported map"] = true;
  s.answers["peer_platform"] = "Linux";
  return s;
}

struct Page {
  Session* s;
  qv_window* w = nullptr;
  bool attached = false;
  explicit Page(Session* session) : s(session) {
    w = g_api->window_create(0x96);
    g_api->window_set_title(w, "SessionPageTest");
    host.object = this;
    host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
      auto* p = static_cast<Page*>(object);
      if (std::string_view(name) != "native-remote") return 0;
      p->attached = true;
      *out = to_engine(std::make_unique<SessionHandler>(p->s));
      return 1;
    };
    g_api->window_set_host(w, &host);
    const std::string html = session_page();
    g_api->window_load_html(w, html.data(), html.size(), "remote.html");
    g_api->window_show(w);
  }
  ~Page() { g_api->window_destroy(w); }
  std::string call(const std::string& fn, const std::string& args = "[]") {
    return probe_page(g_api, w, fn, args);
  }
  std::string ok(const std::string& fn, const std::string& args = "[]") {
    const std::string r = call(fn, args);
    EXPECT_EQ(r.rfind("{\"ok\":", 0), 0u) << fn << " " << r;
    return r.size() > 7 ? r.substr(6, r.size() - 7) : r;
  }
  json value(const std::string& fn, const std::string& args = "[]") {
    return json::parse(ok(fn, args), nullptr, false);
  }
  // The page function `fn` called as the program calls it, then every timer.
  void push(const std::string& fn, const json& args) {
    ok(fn, args.dump());
    ok("settle");
  }
  std::vector<std::string> take() {
    auto c = std::move(s->calls);
    s->calls.clear();
    return c;
  }
  qv_host host{};
};

TEST(SessionPageTest, MenusFollowThePeersVersionPlatformAndThisSide) {
  struct Case {
    std::string name;
    json pi;
    std::map<std::string, json> answers;
    json display, keyboard, action;
  };
  json windows = linux_pi();
  windows["platform"] = "Windows";
  windows["sas_enabled"] = true;
  windows["platform_additions"] = {{"has_file_clipboard", true}};
  json old_windows = windows;
  old_windows["version"] = "1.2.3";
  json mac = linux_pi();
  mac["platform"] = "Mac OS";
  mac["displays"][0]["cursor_embedded"] = true;
  json android = linux_pi();
  android["platform"] = "Android";
  const std::vector<Case> cases = {
      {"linux",
       linux_pi(),
       {},
       {"original*", "shrink", "stretch", "-", "best", "balanced*", "low", "custom", "-",
        "show-remote-cursor", "follow-remote-cursor", "follow-remote-window",
        "show-quality-monitor", "disable-audio", "disable-clipboard", "lock-after-session-end",
        "i444"},
       {"legacy", "map*"},
       {"os-password", "transfer-file", "tunnel", "-", "ctrl-alt-del", "restart_remote_device",
        "lock-screen", "refresh"}},
      {"windows 1.3 with codecs, file clipboard, audit server, screenshots",
       windows,
       {{"alternative_codecs", json::array({true, false, true, false})},
        {"has_file_clipboard", true},
        {"get_audit_server conn", "https://audit.example"},
        {"is_screenshot_supported", true},
        {"is_privacy_mode_supported", true},
        {"is_keyboard_mode_supported translate", true}},
       {"original*",
        "shrink",
        "stretch",
        "-",
        "best",
        "balanced*",
        "low",
        "custom",
        "-",
        "auto*",
        "vp8",
        "vp9",
        "h264",
        "-",
        "show-remote-cursor",
        "follow-remote-cursor",
        "follow-remote-window",
        "show-quality-monitor",
        "disable-audio",
        "enable-file-copy-paste",
        "disable-clipboard",
        "lock-after-session-end",
        "privacy-mode",
        "i444"},
       {"legacy", "map*", "translate"},
       {"os-password", "transfer-file", "tunnel", "note", "-", "ctrl-alt-del",
        "restart_remote_device", "lock-screen", "block-input", "take-screenshot", "refresh"}},
      {"windows 1.2.3: no true colour, no file copy and paste",
       old_windows,
       {{"has_file_clipboard", true}},
       {"original*", "shrink", "stretch", "-", "best", "balanced*", "low", "custom", "-",
        "show-remote-cursor", "follow-remote-cursor", "follow-remote-window",
        "show-quality-monitor", "disable-audio", "disable-clipboard", "lock-after-session-end"},
       {"legacy", "map*"},
       {"os-password", "transfer-file", "tunnel", "-", "ctrl-alt-del", "restart_remote_device",
        "lock-screen", "block-input", "refresh"}},
      {"mac with the cursor drawn in",
       mac,
       {{"get_view_style", "shrink"}, {"get_image_quality", "low"}},
       {"original", "shrink*", "stretch", "-", "best", "balanced", "low*", "custom", "-",
        "follow-remote-cursor", "follow-remote-window", "show-quality-monitor", "disable-audio",
        "disable-clipboard", "lock-after-session-end", "allow_swap_key", "i444"},
       {"legacy", "map*"},
       {"os-password", "transfer-file", "tunnel", "-", "restart_remote_device", "lock-screen",
        "refresh"}},
      {"android",
       android,
       {},
       {"original*", "shrink", "stretch", "-", "best", "balanced*", "low", "custom", "-",
        "show-remote-cursor", "follow-remote-cursor", "follow-remote-window",
        "show-quality-monitor", "disable-audio", "disable-clipboard", "lock-after-session-end",
        "i444"},
       {"legacy", "map*"},
       {"os-password", "transfer-file", "tunnel", "-", "lock-screen", "refresh"}},
  };
  for (const Case& c : cases) {
    Session s = ready_session();
    for (const auto& [k, v] : c.answers) s.answers[k] = v;
    Page page(&s);
    page.push("updatePi", json::array({c.pi}));
    EXPECT_EQ(page.value("menus"), json::array({c.display, c.keyboard, c.action})) << c.name;
  }
}

TEST(SessionPageTest, PermissionsApplyAfterSixtyMilliseconds) {
  Session s = ready_session();
  Page page(&s);
  page.push("updatePi", json::array({linux_pi()}));
  page.ok("setPermission", R"(["keyboard", false])");
  page.ok("setPermission", R"(["audio", false])");
  EXPECT_EQ(page.value("pending"), json::array({60, 60}));
  // Not yet: the menus are as they were.
  EXPECT_NE(page.ok("entries", R"(["action-options"])").find("os-password"), std::string::npos);
  EXPECT_EQ(
      page.value("menus"),
      json::array(
          {json::array({"original*", "shrink", "stretch", "-", "best", "balanced*", "low", "custom",
                        "-", "show-remote-cursor", "follow-remote-cursor", "follow-remote-window",
                        "show-quality-monitor", "i444"}),
           json::array({"legacy", "map*"}),
           json::array({"transfer-file", "tunnel", "-", "restart_remote_device", "refresh"})}));
  // Without the keyboard nothing of the mouse is sent.
  page.take();
  page.ok("mouse", R"(["mousemove", 10, 10])");
  page.ok("mouse", R"(["mousedown", 10, 10])");
  EXPECT_EQ(page.take(), std::vector<std::string>{});
  // The recording permission takes the recording icon with it.
  EXPECT_NE(page.ok("q", R"(["#recording"])"), "null");
  page.push("setPermission", R"(["recording", false])"_json);
  EXPECT_EQ(page.ok("q", R"(["#recording"])"), "null");
}

TEST(SessionPageTest, ToolbarIsCentredWithTheVoiceCallInItsMiddle) {
  Session s = ready_session();
  Page page(&s);
  page.push("updatePi", json::array({linux_pi(2)}));
  page.push("setConnectionType", R"([true, false, "Relay"])"_json);
  const json t = page.value("toolbar");
  EXPECT_EQ(t[0], t[1]) << t;
  EXPECT_NEAR(t[2].get<int>(), t[3].get<int>(), 1) << t;
  EXPECT_EQ(t[4], "visible");
  EXPECT_EQ(page.value("label", R"(["#connection-icon"])"),
            "Relayed and encrypted connection (TCP)");
  page.push("setConnectionType", R"([false, true, ""])"_json);
  EXPECT_EQ(page.value("label", R"(["#connection-icon"])"), "Direct and unencrypted connection");
  // A longer title: still centred.
  s.answers["get_option alias"] = "a much longer alias for this peer";
  page.push("updatePi", json::array({linux_pi(2)}));
  const json u = page.value("toolbar");
  EXPECT_EQ(u[0], u[1]) << u;
  EXPECT_NEAR(u[2].get<int>(), u[3].get<int>(), 1) << u;
  // The voice call: asked, then ended with the same control.
  page.take();
  page.ok("click", R"(["#voice-call"])");
  page.ok("onVoiceCallWaiting");
  EXPECT_EQ(page.value("label", R"(["#voice-call"])"), "Stop voice call");
  page.ok("click", R"(["#voice-call"])");
  EXPECT_EQ(page.take(), (std::vector<std::string>{"request_voice_call", "close_voice_call"}));
  // Without displays only the title shows, with the peer's user and host.
  json none = linux_pi();
  none["displays"] = json::array();
  page.push("updatePi", json::array({none}));
  EXPECT_EQ(page.value("headerTexts"), json::array({"a much longer alias for this peer(ann@box)"}));
}

TEST(SessionPageTest, DisplaysSwitchByBoxAndKeyAndTheMapShowsFromThree) {
  Session s = ready_session();
  Page page(&s);
  page.push("updatePi", json::array({linux_pi(2)}));
  EXPECT_EQ(page.ok("q", R"(["#display-map"])"), "null");
  EXPECT_EQ(page.value("headerTexts"), json::array({"123456789", "1*", "2"}));
  page.take();
  page.ok("click", R"(["#displays .display[data-index='0']"])");  // the current one
  page.ok("click", R"(["#displays .display[data-index='1']"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"switch_display 1"});
  // Key code 220 cycles through 0 … n-1 (while no box takes the keys: a backslash typed into a
  // password stays there).
  page.push("updatePi", json::array({linux_pi(3)}));
  page.ok("keyUp", "[220]");
  EXPECT_EQ(page.take(), std::vector<std::string>{});
  page.push("closeSuccess", json::array());
  EXPECT_NE(page.ok("q", R"(["#display-map"])"), "null");
  page.take();
  for (int current : {0, 1, 2}) {
    page.push("switchDisplay", json::array({current}));
    page.ok("keyUp", "[220]");
  }
  EXPECT_EQ(page.take(),
            (std::vector<std::string>{"switch_display 1", "switch_display 2", "switch_display 0"}));
  // The program's choice is passed on; a switch it reports is only shown.
  page.push("setCurrentDisplay", "[2]"_json);
  EXPECT_EQ(page.take(), std::vector<std::string>{"switch_display 2"});
  EXPECT_EQ(page.value("headerTexts"), json::array({"123456789", "1", "2", "3*"}));
}

TEST(SessionPageTest, ViewStylesScaleTheVideoAndTheFirstImageSizesTheWindow) {
  Session s = ready_session();
  Page page(&s);
  page.push("updatePi", json::array({linux_pi()}));
  std::string box;
  ASSERT_TRUE(pump_until([&] { return (box = page.ok("windowBox")) == "[480,220,960,640]"; }))
      << box;
  // The window less its border and header.
  ASSERT_EQ(page.value("bodySize"), json::array({958, 606}));
  const int bw = 958, bh = 606;
  struct Case {
    std::string style;
    int w, h;
    bool scaled;
  };
  // Twice the body's width: shrinks; half of it: stretches; each other way leaves the scale at 1.
  const std::vector<Case> cases = {{"original", 2 * bw, bh, false},
                                   {"shrink", 2 * bw, bh, true},
                                   {"shrink", bw / 2, bh / 2, false},
                                   {"stretch", bw / 2, bh / 4, true},
                                   {"stretch", 2 * bw, bh, false}};
  for (const Case& c : cases) {
    s.answers["get_view_style"] = c.style;
    page.push("setDisplay", json::array({0, 0, c.w, c.h, false, 1.0}));
    const json v = page.value("videoSize");
    if (!c.scaled) {
      EXPECT_EQ(v, json::array({c.w, c.h, 1, 1})) << c.style << " " << c.w;
    } else {
      const double scale = std::min(double(bw) / c.w, double(bh) / c.h);
      EXPECT_DOUBLE_EQ(v[2].get<double>(), scale) << c.style;
      EXPECT_NEAR(v[0].get<int>(), c.w * scale, 1) << c.style;
      EXPECT_NEAR(v[1].get<int>(), c.h * scale, 1) << c.style;
    }
  }
  // A Linux peer's own scale 2 with the display shrunk to half: the cursor's scale is 1.
  s.answers["get_view_style"] = "shrink";
  page.push("setDisplay", json::array({0, 0, 2 * bw, 2 * bh, false, 2.0}));
  EXPECT_EQ(page.value("videoSize")[3], 1);
  // Choosing the marked style stores nothing; another one is stored and applied.
  page.take();
  page.ok("click", R"(["#shrink"])");
  page.ok("click", R"(["#original"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"save_view_style original"});
  EXPECT_EQ(page.value("videoSize"), json::array({2 * bw, 2 * bh, 1, 2}));
  // The first image: the window fits the display (header and border added), centred, once.
  page.push("setDisplay", json::array({0, 0, 640, 400, false, 1.0}));
  page.ok("adaptSize");
  ASSERT_TRUE(pump_until([&] { return (box = page.ok("windowBox")) == "[639,323,642,434]"; }))
      << box;
  page.push("setDisplay", json::array({0, 0, 800, 500, false, 1.0}));
  page.ok("adaptSize");
  EXPECT_EQ(page.ok("windowBox"), "[639,323,642,434]");
}

TEST(SessionPageTest, MouseWheelAndCursorFollowTheirRules) {
  Session s = ready_session();
  s.answers["peer_platform"] = "Mac OS";
  Page page(&s);
  json mac = linux_pi();
  mac["platform"] = "Mac OS";
  page.push("updatePi", json::array({mac}));
  page.push("setDisplay", json::array({100, 50, 400, 300, false, 1.0}));
  page.take();
  // A press where no move was reported is not sent; after the move it is, with the origin.
  page.ok("mouse", R"(["mousedown", 20, 30])");
  EXPECT_EQ(page.take(), std::vector<std::string>{});
  page.ok("mouse", R"(["mousemove", 20, 30])");
  page.ok("mouse", R"(["mousedown", 20, 30])");
  page.ok("mouse", R"(["mouseup", 20, 30])");
  page.ok("mouse", R"(["mouseup", 20, 30])");  // a second release: a press goes before it
  EXPECT_EQ(page.take(), (std::vector<std::string>{"send_mouse 0 120 80 false false false false",
                                                   "send_mouse 9 0 0 false false false false",
                                                   "send_mouse 10 0 0 false false false false",
                                                   "send_mouse 9 0 0 false false false false",
                                                   "send_mouse 10 0 0 false false false false"}));
  // Wheel steps: the sign of the raw delta, whatever its size; towards a Mac, fast turns count
  // three and medium ones two.
  EXPECT_EQ(page.value("wheelAt", "[0, 0.4, 1000]"), json::array({0, 1}));
  EXPECT_EQ(page.value("wheelAt", "[0, -120, 1030]"), json::array({0, -1}));  // 4000 a second
  EXPECT_EQ(page.value("wheelAt", "[0, -200, 1060]"), json::array({0, -3}));
  EXPECT_EQ(page.value("wheelAt", "[-500, 10, 1120]"), json::array({-2, 0}));
  EXPECT_EQ(page.value("wheelAt", "[0, 3, 1330]"), json::array({0, 1}));
  // A burst's end with the last turn close before it: the inertia scrolls on in one go.
  page.ok("resetWheel");
  page.take();
  page.ok("wheelAt", "[0, 100, 2000]");
  page.ok("wheelAt", "[0, 100, 2010]");
  page.ok("wheelAt", "[0, 100, 2020]");
  EXPECT_EQ(page.ok("wheelAt", "[0, 0, 2030]"), "null");
  const auto inertia = page.take();
  ASSERT_FALSE(inertia.empty());
  for (const auto& c : inertia) EXPECT_TRUE(c.starts_with("send_mouse 3 0 ")) << c;
  // Cursor: 600×600 at factor 2 is drawn at the 1024 limit, logged once.
  s.answers["get_view_style"] = "stretch";
  page.push("setDisplay", json::array({0, 0, 300, 200, false, 1.0}));
  const double factor = page.value("videoSize")[3];
  ASSERT_GT(factor * 600, 1024);
  page.ok("sendCursor", R"(["7", 600, 600, 300, 300])");
  json cursor;
  ASSERT_TRUE(pump_until([&] {
    cursor = page.value("cursorState");
    return cursor["id"] == "7";
  })) << cursor;
  EXPECT_EQ(cursor["w"], "1024px");
  EXPECT_EQ(cursor["h"], "1024px");
  EXPECT_EQ(cursor["logs"].size(), 1u) << cursor;
  page.ok("refreshCursor");
  page.ok("refreshCursor");
  EXPECT_EQ(page.value("cursorState")["logs"].size(), 1u);
  // The peer moves its cursor: the overlay follows, and local clicks wait for a move of more
  // than 12 px.
  page.ok("mouse", R"(["mousemove", 50, 50])");
  page.push("setCursorPosition", "[10, 20]"_json);
  cursor = page.value("cursorState");
  EXPECT_TRUE(cursor["shown"]) << cursor;
  page.take();
  page.ok("mouse", R"(["mousemove", 60, 60])");
  page.ok("mouse", R"(["mousedown", 60, 60])");
  EXPECT_EQ(page.take(), std::vector<std::string>{});
  page.ok("mouse", R"(["mousemove", 63, 70])");
  page.ok("mouse", R"(["mousedown", 63, 70])");
  EXPECT_EQ(page.take().size(), 2u);
}

// A peer can send any number of cursor shapes: the page keeps a bounded number of them and of
// their bytes, the ones added first making room, and a shape sent again takes its old place.
TEST(SessionPageTest, CursorShapesAreBoundedInNumberAndBytes) {
  Session s = ready_session();
  Page page(&s);
  page.push("updatePi", json::array({linux_pi()}));
  page.push("setDisplay", json::array({0, 0, 400, 300, false, 1.0}));
  page.ok("limitCursors", "[3, 100, 8, 8]");
  auto send = [&](const std::string& id) {
    page.ok("sendCursor", "[\"" + id + "\", 8, 8, 0, 0]");
    return pump_until([&] { return page.value("cursorState")["id"] == id; });
  };
  for (const char* id : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(send(id)) << id;
  EXPECT_EQ(page.value("cursorIds"), json::array({"3", "4", "5"}));
  page.ok("limitCursors", "[100, 2, 8, 8]");
  ASSERT_TRUE(send("3"));
  EXPECT_EQ(page.value("cursorIds"), json::array({"3", "5"}));
  ASSERT_TRUE(send("6"));
  EXPECT_EQ(page.value("cursorIds"), json::array({"3", "6"}));
  // A kept shape is used again by its id alone.
  page.push("setCursorId", json::array({"3"}));
  EXPECT_TRUE(pump_until([&] { return page.value("cursorState")["id"] == "3"; }));
}

TEST(SessionPageTest, QualityMonitorShowsTheLastValues) {
  Session s = ready_session();
  s.toggles.insert("show-quality-monitor");
  Page page(&s);
  page.push("updatePi", json::array({linux_pi()}));
  page.push("updateQualityStatus", R"(["1.2Mb/s", 30, 25, 2000, "VP9", "4:2:0"])"_json);
  page.push("updateQualityStatus", R"([null, null, 40, null, "AV1", null])"_json);
  EXPECT_EQ(page.value("monitor"),
            R"([false, ["Speed: 1.2Mb/s", "FPS: 30", "Delay: 40 ms", "Target Bitrate: 2000kb",
                       "Codec: AV1", "Chroma: 4:2:0"]])"_json);
  page.push("updateQualityStatus", R"([null, 0, 40, null, null, null])"_json);
  EXPECT_EQ(page.value("monitor")[1][2], "Delay: 0 ms");
  // The menu's toggle hides it (and stores the toggle).
  page.ok("click", R"(["#show-quality-monitor"])");
  EXPECT_EQ(page.value("monitor")[0], true);
  EXPECT_EQ(s.toggles.count("show-quality-monitor"), 0u);
}

TEST(SessionPageTest, BlockInputPrivacyModeAndDialogs) {
  Session s = ready_session();
  s.answers["is_privacy_mode_supported"] = true;
  Page page(&s);
  json windows = linux_pi();
  windows["platform"] = "Windows";
  windows["sas_enabled"] = true;
  page.push("updatePi", json::array({windows}));
  page.take();
  page.ok("click", R"(["#block-input"])");
  EXPECT_EQ(page.value("label", R"(["#block-input"])"), "Unblock user input");
  // The peer confirms: the label stays and nothing more is asked.
  page.push("updateBlockInputState", "[true]"_json);
  EXPECT_EQ(page.value("label", R"(["#block-input"])"), "Unblock user input");
  page.push("updateBlockInputState", "[false]"_json);
  EXPECT_EQ(page.value("label", R"(["#block-input"])"), "Block user input");
  // No several privacy implementations: the toggle; privacy mode on disables blocking.
  page.ok("click", R"(["#privacy-mode"])");
  EXPECT_EQ(page.take(),
            (std::vector<std::string>{"toggle_option block-input", "toggle_option privacy-mode"}));
  page.ok("updatePrivacyMode");
  EXPECT_EQ(page.value("entries", R"(["action-options"])").back(), "refresh");
  EXPECT_NE(page.ok("entries", R"(["action-options"])").find("block-input!"), std::string::npos);
  windows["platform_additions"] = {{"supported_privacy_mode_impl", json::array({"a", "b"})}};
  page.push("updatePi", json::array({windows}));
  page.ok("click", R"(["#privacy-mode"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"toggle_privacy_mode  false"});
  // The restart asks first.
  page.ok("click", R"(["#restart_remote_device"])");
  EXPECT_EQ(
      page.value("boxInfo"),
      R"(["Restart remote device", "Are you sure you want to restart ann@box(123456789) ?"])"_json);
  page.ok("press", R"(["OK"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"restart_remote_device"});
  // The peer's names are shown as they are, whatever braces they hold: the question is not
  // looked up again with them in it.
  s.translator = &english_translator();
  json braces = windows;
  braces["username"] = "{ann}";
  braces["hostname"] = "x{}y";
  page.push("updatePi", json::array({braces}));
  page.ok("click", R"(["#restart_remote_device"])");
  EXPECT_EQ(
      page.value("boxInfo"),
      R"(["Restart remote device", "Are you sure you want to restart {ann}@x{}y(123456789) ?"])"_json);
  page.ok("press", R"(["Cancel"])");
  s.translator = nullptr;
  page.take();
  // The note keeps its text for the next time.
  s.answers["get_audit_server conn"] = "https://audit.example";
  page.push("updatePi", json::array({windows}));
  page.ok("click", R"(["#note"])");
  page.ok("fillNote", R"(["left at <b>noon</b>"])");
  page.ok("press", R"(["OK"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"send_note left at <b>noon</b>"});
  page.ok("click", R"(["#note"])");
  EXPECT_EQ(page.value("noteText"), "left at <b>noon</b>");
}

TEST(SessionPageTest, TheProgramsBoxesAndTheQualityAndPasswordDialogs) {
  Session s = ready_session();
  s.answers["get_custom_image_quality"] = json::array({150});
  Page page(&s);
  page.push("updatePi", json::array({linux_pi()}));
  page.push("closeSuccess", json::array());
  page.take();
  // The choice of the peer's Windows session comes a second later, so that no box covers it.
  page.ok("setMultipleWindowsSession",
          R"([[{"sid": 7, "name": "ann"}, {"sid": 9, "name": "bob"}]])");
  EXPECT_EQ(page.value("pending"), json::array({1000}));
  EXPECT_EQ(page.value("boxInfo")[0], "Multiple Windows sessions found");
  page.ok("press", R"(["OK"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"set_selected_windows_session_id 7"});
  // A screenshot's outcome: an error as text, a ready one with its tip.
  page.push("screenshot", R"(["<b>no</b> display"])"_json);
  EXPECT_EQ(page.value("boxInfo"), R"(["Take screenshot", "<b>no</b> display"])"_json);
  page.push("screenshot", R"([""])"_json);
  EXPECT_EQ(page.value("boxInfo"), R"(["Take screenshot", "screenshot-action-tip"])"_json);
  // The custom quality above 100: "More" is on and the slider reaches 2000; unchecked, the
  // value is clamped to 100.
  page.ok("click", R"(["#custom"])");
  EXPECT_EQ(page.value("fillBox", R"(["bitrate", "300"])"), R"(["2000", "300% Bitrate"])"_json);
  EXPECT_EQ(page.value("fillBox", R"(["more", false])"), R"(["100", "100% Bitrate"])"_json);
  page.ok("press", R"(["OK"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"save_custom_image_quality 100"});
  // The OS password: without one stored the entry asks for it and logs in with it.
  page.ok("click", R"(["#os-password"])");
  EXPECT_EQ(page.value("boxInfo")[0], "OS Password");
  page.ok("fillBox", R"(["password", " pw1 "])");
  page.ok("press", R"(["OK"])");
  EXPECT_EQ(page.take(),
            (std::vector<std::string>{"set_option os-password pw1", "input_os_password pw1 true"}));
  // Stored: the entry logs in at once.
  page.ok("click", R"(["#os-password"])");
  EXPECT_EQ(page.take(), std::vector<std::string>{"input_os_password pw1 true"});
}

TEST(SessionPageTest, TheBoxesShowInTheOrderAskedWhateverOrderTheirTimersRunIn) {
  Session s = ready_session();
  Page page(&s);
  page.push("updatePi", json::array({linux_pi()}));
  // Connected, then the first image: its close goes with the box that waited for it.
  const std::string waiting = R"(["success", "Successful", "Connected, waiting for image..."])";
  page.ok("askBox", waiting);
  page.ok("closeSuccess");
  page.ok("runTimersNewestFirst");
  EXPECT_TRUE(page.value("boxInfo").is_null()) << page.value("boxInfo");
  // A box asked after the close is the one that stays.
  page.ok("askBox", waiting);
  page.ok("closeSuccess");
  page.ok("askBox", R"(["error", "Connection Error", "Reset by the peer"])");
  page.ok("runTimersNewestFirst");
  EXPECT_EQ(page.value("boxInfo"), json::array({"Connection Error", "Reset by the peer"}));
}

TEST(SessionPageTest, FullScreenHidesTheHeaderWhichThePointerBringsBack) {
  Session s = ready_session();
  Page page(&s);
  page.push("updatePi", json::array({linux_pi()}));
  page.push("closeSuccess", json::array());
  page.ok("fakeWindow", "[1]");
  EXPECT_EQ(page.value("headerState"), json::array({true, false, false}));
  // Into full screen: asked twice, the second time 150 ms later.
  page.ok("click", R"(["#fullscreen"])");
  EXPECT_EQ(page.value("takeStates"), json::array({4, 4}));
  page.ok("checkWindowState");
  EXPECT_EQ(page.value("headerState"), json::array({false, true, true}));
  // The top edge brings the header after 300 ms; more than 20 px below takes it away.
  EXPECT_EQ(page.value("pointerAt", "[0]"), json::array({300}));
  EXPECT_EQ(page.value("headerState")[0], false);
  page.ok("settle");
  EXPECT_EQ(page.value("headerState")[0], true);
  page.ok("pointerAt", "[15]");
  EXPECT_EQ(page.value("headerState")[0], true);
  page.ok("pointerAt", "[30]");
  EXPECT_EQ(page.value("headerState")[0], false);
  // Left at the top edge only for a moment: the header stays away.
  page.ok("pointerAt", "[0]");
  page.ok("pointerAt", "[40]");
  page.ok("settle");
  EXPECT_EQ(page.value("headerState")[0], false);
  // Out of full screen: back to the state before.
  page.ok("click", R"(["#fullscreen"])");
  EXPECT_EQ(page.value("takeStates"), json::array({1}));
  page.ok("checkWindowState");
  EXPECT_EQ(page.value("headerState"), json::array({true, false, false}));
  // From a maximised window: through the normal state both ways.
  page.ok("fakeWindow", "[3]");
  page.ok("click", R"(["#fullscreen"])");
  EXPECT_EQ(page.value("takeStates"), json::array({1, 4, 4}));
  page.ok("click", R"(["#fullscreen"])");
  EXPECT_EQ(page.value("takeStates"), json::array({1, 3}));
}

// The page with its header, toolbar and the custom quality dialog, as painted on the screen,
// in the light or the dark theme (the main window's option "allow-darktheme").
std::string painted_page(bool dark, const std::string& path) {
  Session s = ready_session();
  s.answers["get_local_option allow-darktheme"] = dark ? "Y" : "";
  Page page(&s);
  page.push("updatePi", json::array({linux_pi(3)}));
  page.push("setConnectionType", R"([true, true, ""])"_json);
  page.push("closeSuccess", json::array());
  page.ok("click", R"(["#custom"])");
  EXPECT_EQ(page.value("boxInfo")[0], "Custom Image Quality");
  EXPECT_EQ(page.ok("q", R"(["html.darktheme"])") != "null", dark);
  // Once painted: more than the desktop's black and the empty window, the same twice in a row.
  std::string shot, before;
  EXPECT_TRUE(pump_until([&] {
    before = std::move(shot);
    shot = screenshot(path);
    return colours(shot) > 20 && shot == before;
  })) << colours(shot);
  return shot;
}

TEST(SessionPageTest, LightAndDarkPaintDifferently) {
  const std::string dir = testing::TempDir();
  const std::string light = painted_page(false, dir + "/session-light.rgb");
  const std::string dark = painted_page(true, dir + "/session-dark.rgb");
  ASSERT_EQ(light.size(), 1920u * 1080u * 3u);
  ASSERT_EQ(dark.size(), light.size());
  const size_t differing = differing_pixels(light, dark);
  // The header across the window and the dialog's 500 by 180 change with the theme.
  EXPECT_GT(differing, 500u * 180u / 2) << differing;
  if (const char* keep = std::getenv("PELVANTOR_KEEP_SCREENSHOTS")) {
    std::system(("convert -size 1920x1080 -depth 8 rgb:" + dir + "/session-light.rgb " + keep +
                 "/session-light.png")
                    .c_str());
    std::system(("convert -size 1920x1080 -depth 8 rgb:" + dir + "/session-dark.rgb " + keep +
                 "/session-dark.png")
                    .c_str());
  }
}

}  // namespace
}  // namespace libquorvane::ui::remote

// ctest-label: integration
// The connection manager's page (ui/cm.html, composed with the shared texts as the program does)
// in the real engine, with a handler that records what the page asks and answers the options
// and the click time the test sets: the tabs the program's events make, the guarded clicks, the
// buttons by state and option, and peer texts shown as text.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "src/ui/cm/cm_handler.h"
#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"
#include "src/ui/window_start.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui::cm {
namespace {

const qv_engine_api* g_api = nullptr;

[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new RealEngineEnvironment(&g_api));

std::string read_ui(const char* name) {
  return read_text_file(std::string(PELVANTOR_UI_DIR) + "/" + name);
}

// The test's probes, added after the page's own script: fake timers, the program's events and
// what the page shows.
constexpr const char* kProbes = R"(<script>
var timers = [];
function fakeTimers() {
  timers = [];
  window.setTimeout = function (f, ms) { timers.push({f: f, ms: ms}); return timers.length; };
  return true;
}
// The window a pixel taller or back: the engine shows a page's picture only once the page has
// painted again after the window appeared, and a new size paints it whole.
function theme() {
  return [document.documentElement.className, getComputedStyle(document.body).backgroundColor];
}
var repaints = 0;
function repaint() {
  var b = view.box();
  view.move(b[0], b[1], b[2], b[3] + (++repaints % 2 ? 1 : -1));
  return true;
}
function runTimers() {
  var due = timers.filter(function (t) { return !t.ran; });
  due.forEach(function (t) { t.ran = true; t.f(); });
  return due.map(function (t) { return t.ms; });
}
function probe(name, args) {
  try { return {ok: window[name].apply(null, JSON.parse(args))}; }
  catch (e) { return {err: String(e && e.message)}; }
}
function raise(name, args) { handlerElement[name].apply(null, args); return shown(); }
function press(selector) {
  fakeTimers();
  document.querySelector(selector).click();
  return runTimers();
}
function shown() {
  return {tabs: Array.from(document.querySelectorAll('.tab')).map(function (t) { return t.firstChild.textContent; }),
          cur: cur,
          buttons: Array.from(document.querySelectorAll('#content button')).map(function (b) { return b.id; }),
          state: (document.querySelector('.state') || {}).textContent || '',
          locked: !!document.querySelector('.permissions .row.locked'),
          tiles: Array.from(document.querySelectorAll('.tile')).map(function (t) { return t.id + (t.classList.contains('off') ? '-' : '+'); }),
          chat: Array.from(document.querySelectorAll('.right-panel .text')).map(function (t) { return t.innerHTML; }),
          chat_shown: !!document.querySelector('.right-panel:not([hidden])'),
          unread: Array.from(document.querySelectorAll('.unreaded')).map(function (b) { return b.textContent; }),
          name: (document.querySelector('.name') || {}).innerHTML || '',
          waiting: (document.querySelector('.waiting') || {}).textContent || ''};
}
function limitChat(count, text) { MAX_CHAT_MESSAGES = count; MAX_CHAT_TEXT = text; return true; }
function chatSend(text) {
  var input = document.querySelector('.right-panel input');
  input.value = text;
  document.querySelector('.right-panel .send span').click();
  return shown();
}
</script>)";

std::string cm_page() {
  std::string page = read_ui("cm.html");
  const auto end = page.rfind("</body>");
  page.insert(end, kProbes);
  return compose_ui_page(page, PELVANTOR_UI_DIR);
}

// What the page asked, and what it is answered.
struct Recorder {
  std::vector<std::string> calls;
  std::map<std::string, std::string> options, builtin;
  double click_time = 0;
  bool hide = true;
  std::shared_ptr<CmPageSlot> slot;
};

std::unique_ptr<Handler> recording_handler(Recorder* r) {
  const qv_engine_api* api = g_api;
  using A = const std::vector<Arg>&;
  auto note = [r, api](std::string name) {
    return [r, api, name](A a) {
      std::string line = name;
      for (const Arg& x : a) {
        if (auto* s = std::get_if<std::string>(&x)) line += " " + *s;
        if (auto* b = std::get_if<bool>(&x)) line += *b ? " true" : " false";
        if (auto* i = std::get_if<int32_t>(&x)) line += " " + std::to_string(*i);
      }
      r->calls.push_back(line);
      return Value::undefined(api);
    };
  };
  auto lookup = [api](const std::map<std::string, std::string>& m) {
    return [&m, api](A a) {
      auto it = m.find(std::get<std::string>(a[0]));
      return Value::text(api, it == m.end() ? "" : it->second);
    };
  };
  constexpr ArgKind S = ArgKind::kString, B = ArgKind::kBool, I = ArgKind::kI32;
  std::vector<Method> methods = {
      {"t", {S}, [api](A a) { return Value::text(api, "T:" + std::get<std::string>(a[0])); }},
      {"get_option", {S}, lookup(r->options)},
      {"get_builtin_option", {S}, lookup(r->builtin)},
      {"hide_cm", {}, [r, api](A) { return Value::boolean(api, r->hide); }},
      {"can_elevate", {}, [api](A) { return Value::boolean(api, false); }},
      {"get_icon", {}, [api](A) { return Value::text(api, ""); }},
      {"get_supported_privacy_mode_impls", {}, [api](A) { return Value::text(api, "[]"); }},
      {"get_click_time", {}, [r, api](A) { return Value::f64(api, r->click_time); }},
      {"check_click_time", {I}, note("check_click_time")},
      {"authorize", {I}, note("authorize")},
      {"close", {I}, note("close")},
      {"send_msg", {I, S}, note("send_msg")},
      {"switch_permission", {I, S, B}, note("switch_permission")},
      {"remove_disconnected_connection", {I}, note("remove_disconnected_connection")},
      {"elevate_portable", {I}, note("elevate_portable")},
      {"quit", {}, note("quit")},
  };
  return std::make_unique<DispatchHandler>(kSubscription, Dispatcher(api, std::move(methods)),
                                           [r](qv_element* e) { r->slot->attach(e); });
}

struct CmPage {
  qv_window* w = nullptr;
  Recorder rec;
  explicit CmPage(std::map<std::string, std::string> builtin = {}) {
    rec.builtin = std::move(builtin);
    rec.slot = std::make_shared<CmPageSlot>(g_api);
    w = g_api->window_create(0x96);
    qv_host host{};
    host.object = &rec;
    host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
      if (std::string(name) != kBehavior) return 0;
      *out = to_engine(recording_handler(static_cast<Recorder*>(object)));
      return 1;
    };
    g_api->window_set_host(w, &host);
    const std::string html = cm_page();
    g_api->window_load_html(w, html.data(), html.size(), "cm.html");
    g_api->window_hide(w);
    call("fakeTimers");
  }
  ~CmPage() { g_api->window_destroy(w); }

  // The debug text of page function `fn`'s answer to `args`, once the page is loaded.
  std::string call(const std::string& fn, const std::string& args = "[]") {
    return probe_page(g_api, w, fn, args, 50);
  }
  std::string raise(const std::string& event, const std::string& args) {
    return call("raise", "[\"" + event + "\", " + args + "]");
  }
  std::string add(int id, const std::string& peer, const std::string& name, bool authorized) {
    return raise("addConnection", "[" + std::to_string(id) + ", false, false, false, \"\", \"" +
                                      peer + "\", \"" + name + "\", \"\", " +
                                      (authorized ? "true" : "false") +
                                      ", true, true, false, true, true, false, false, false]");
  }
  std::vector<std::string> take_calls() { return std::exchange(rec.calls, {}); }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

double now_ms() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

TEST(CmPageTest, TabsFollowTheProgramsEvents) {
  CmPage page;
  EXPECT_TRUE(has(page.call("shown"), R"("waiting":"Waiting for new connection ...")"));
  std::string s = page.add(1, "111111111", "Anna", false);
  EXPECT_TRUE(has(s, R"("tabs":["Anna"],"cur":0,"buttons":["accept","dismiss"])")) << s;
  EXPECT_TRUE(has(s, R"("state":"T:Request access to your device...")")) << s;
  // Keyboard, clipboard, file and restart on, audio and recording off.
  EXPECT_TRUE(
      has(s, R"("tiles":["keyboard+","clipboard+","audio-","file+","restart+","recording-"])"))
      << s;
  s = page.add(2, "222222222", "", true);
  EXPECT_TRUE(has(s, R"("tabs":["Anna","NA"],"cur":1,"buttons":["disconnect"])")) << s;
  EXPECT_TRUE(has(s, R"("state":"T:Connected 00:00:00")")) << s;
  // The same id again takes over only the acceptance; the tab keeps its place.
  s = page.add(1, "111111111", "Other", true);
  EXPECT_TRUE(has(s, R"("tabs":["Anna","NA"],"cur":1)")) << s;
  EXPECT_TRUE(has(page.call("selectTab", "[0]"), "")) << s;
  EXPECT_TRUE(has(page.call("shown"), R"("cur":0,"buttons":["disconnect"])"));

  // Ended without close: the tab stays with a Close button; the peer's new session takes it over.
  s = page.raise("removeConnection", "[1, false]");
  EXPECT_TRUE(has(s, R"("tabs":["Anna","NA"],"cur":0,"buttons":["close"])")) << s;
  EXPECT_TRUE(has(s, R"("state":"T:Disconnected 00:00:00")")) << s;
  s = page.add(3, "111111111", "Anna", false);
  EXPECT_TRUE(has(s, R"("tabs":["Anna","NA"],"cur":0,"buttons":["accept","dismiss"])")) << s;
  // Unknown ids are ignored.
  page.raise("removeConnection", "[99, true]");
  page.raise("newMessage", R"([99, "lost"])");
  s = page.raise("removeConnection", "[3, true]");
  EXPECT_TRUE(has(s, R"("tabs":["NA"],"cur":0)")) << s;
  // Elapsed times by the page's format.
  for (const auto& [ms, text] :
       std::vector<std::pair<long, std::string>>{{0, "00:00:00"},
                                                 {3661000, "01:01:01"},
                                                 {86399000, "23:59:59"},
                                                 {86400000, "1 day 00:00:00"},
                                                 {2 * 86400000L + 5000, "2 days 00:00:05"}}) {
    EXPECT_EQ(page.call("getElaspsed", "[0, " + std::to_string(ms) + "]"),
              "{\"ok\":\"" + text + "\"}");
  }
}

// The connection manager's own events, through the element its handler was attached to.
TEST(CmPageTest, TheSlotsEventsReachThePage) {
  static std::vector<std::string> lines;
  g_api->set_debug_callback(
      [](void*, int severity, const char* subsystem, const char* message) {
        lines.push_back(std::to_string(severity) + ":" + subsystem + ": " + message);
      },
      nullptr);
  CmPage page;
  ASSERT_TRUE(page.rec.slot->attached());
  ui_cm_interface::CmClient client;
  client.id = 4;
  client.peer_id = "444444444";
  client.name = "Slot peer";
  page.rec.slot->call_page(ui_cm_interface::add_connection_call(client));
  page.rec.slot->call_page(ui_cm_interface::new_message_call(4, "via slot"));
  std::string s;
  EXPECT_TRUE(pump_until([&] {
    s = page.call("shown");
    return has(s, R"("chat":["via slot"])");
  })) << s;
  EXPECT_TRUE(has(s, R"("tabs":["Slot peer"])")) << s;
  // The page's line for the new session goes to the program's debug output.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0:TIS: new connection #4: 444444444"),
            lines.end())
      << ::testing::PrintToString(lines);
  g_api->set_debug_callback(nullptr, nullptr);
}

TEST(CmPageTest, ClicksRunOnlyWithoutAPeersClickInTheLast120Ms) {
  CmPage page;
  page.add(5, "555555555", "Peer", false);
  page.take_calls();
  // The peer clicked just now: Accept checks and does nothing.
  page.rec.click_time = now_ms() + 1000;
  EXPECT_EQ(page.call("press", R"(["#accept"])"), R"({"ok":[120]})");
  EXPECT_EQ(page.take_calls(), std::vector<std::string>{"check_click_time 5"});
  EXPECT_TRUE(has(page.call("shown"), R"("buttons":["accept","dismiss"])"));
  // No click for long: it accepts and minimises after 30 ms (skipped while hidden).
  page.rec.click_time = 0;
  EXPECT_EQ(page.call("press", R"(["#accept"])"), R"({"ok":[120]})");
  // The redraw's chat scroll, then the minimise.
  EXPECT_EQ(page.call("runTimers"), R"({"ok":[1,30]})");
  EXPECT_EQ(page.take_calls(), (std::vector<std::string>{"check_click_time 5", "authorize 5"}));
  std::string s = page.call("shown");
  EXPECT_TRUE(has(s, R"("buttons":["disconnect"])")) << s;
  // A permission tile flips and reports; Disconnect asks to close.
  page.call("press", R"(["#audio"])");
  page.call("press", R"(["#disconnect"])");
  EXPECT_EQ(page.take_calls(),
            (std::vector<std::string>{"check_click_time 5", "switch_permission 5 audio true",
                                      "check_click_time 5", "close 5"}));
  // Close of the last, ended tab is not guarded, forgets the record and ends the window.
  page.raise("removeConnection", "[5, false]");
  page.call("press", R"(["#close"])");
  EXPECT_EQ(page.take_calls(),
            (std::vector<std::string>{"remove_disconnected_connection 5", "quit"}));
}

TEST(CmPageTest, OptionsHideAcceptAndLockThePermissions) {
  CmPage page(std::map<std::string, std::string>{{"enable-perm-change-in-accept-window", "N"}});
  page.rec.options["approve-mode"] = "password";
  std::string s = page.add(6, "666666666", "Peer", false);
  EXPECT_TRUE(has(s, R"("buttons":["dismiss"],)")) << s;
  EXPECT_TRUE(has(s, R"("locked":true)")) << s;
  page.take_calls();
  page.call("press", R"(["#keyboard"])");
  EXPECT_TRUE(page.take_calls().empty());
  // The page notices the setting within its one-second re-read.
  page.rec.builtin.clear();
  page.rec.options.clear();
  page.call("tickOptions");
  s = page.call("shown");
  EXPECT_TRUE(has(s, R"("buttons":["accept","dismiss"],)")) << s;
  EXPECT_TRUE(has(s, R"("locked":false)")) << s;
}

TEST(CmPageTest, ChatBothWaysAsText) {
  CmPage page;
  page.add(7, "777777777", "<b>Mallory</b>", true);
  page.add(8, "888888888", "Bob", true);
  // A message for the selected tab opens the chat; the peer's markup stays text.
  std::string s = page.raise("newMessage", R"([8, "<img src=x onerror=alert(1)>"])");
  EXPECT_TRUE(has(s, R"("chat":["&lt;img src=x onerror=alert(1)&gt;"],"chat_shown":true)")) << s;
  EXPECT_TRUE(has(s, R"("unread":["1"])")) << s;
  // The selected tab's badge goes after 300 ms.
  page.call("runTimers");
  EXPECT_TRUE(has(page.call("shown"), R"("unread":[])"));
  // While the window is hidden, a message for another tab selects it.
  s = page.raise("newMessage", R"([7, "hi"])");
  EXPECT_TRUE(has(s, R"("cur":0)")) << s;
  EXPECT_TRUE(has(s, R"("name":"&lt;b&gt;Mallory&lt;/b&gt;")")) << s;
  EXPECT_TRUE(has(s, R"("unread":["1"])")) << s;
  page.take_calls();
  s = page.call("chatSend", R"(["  answer <i>  "])");
  EXPECT_TRUE(has(s, R"("chat":["hi","answer &lt;i&gt;"])")) << s;
  page.call("chatSend", R"(["   "])");
  EXPECT_EQ(page.take_calls(), std::vector<std::string>{"send_msg 7 answer <i>"});
}

// A peer that chats on keeps the newest messages of its tab within the history's bounds (a
// count and the length of the texts), its own and the user's alike; the newest always stays.
TEST(CmPageTest, ChatHistoryKeepsTheNewestWithinItsBounds) {
  CmPage page;
  page.add(7, "777777777", "Bob", true);
  page.call("limitChat", "[3, 8]");
  for (const char* text : {"a", "b", "c"})
    page.raise("newMessage", std::string("[7, \"") + text + "\"]");
  std::string s = page.call("chatSend", R"(["d"])");
  EXPECT_TRUE(has(s, R"("chat":["b","c","d"])")) << s;
  s = page.raise("newMessage", R"([7, "0123456"])");
  EXPECT_TRUE(has(s, R"("chat":["d","0123456"])")) << s;
  s = page.raise("newMessage", R"([7, "0123456789"])");
  EXPECT_TRUE(has(s, R"("chat":["0123456789"])")) << s;
}

// Shown by the test (the program keeps it hidden unless asked), the manager paints its tab in the
// light palette whatever the theme option says: the page never takes the dark theme.
TEST(CmPageTest, ShownItPaintsInTheLightPaletteWhateverTheTheme) {
  const std::string dir = testing::TempDir();
  std::vector<std::string> themes;
  for (const char* theme : {"", "Y"}) {
    CmPage page;
    page.rec.options["allow-darktheme"] = theme;
    page.add(7, "777777777", "Alice", false);
    g_api->window_show(page.w);
    std::string shot;
    EXPECT_TRUE(pump_until([&] {
      page.call("repaint");
      shot = screenshot(dir + "/cm-" + std::string(*theme ? "dark" : "light") + ".rgb");
      return colours(shot) > 20;
    })) << theme
        << " " << colours(shot);
    EXPECT_EQ(shot.size(), 1920u * 1080u * 3u);
    themes.push_back(page.call("theme"));
  }
  EXPECT_EQ(themes[0], themes[1]);
  EXPECT_EQ(themes[0].find("darktheme"), std::string::npos) << themes[0];
}

}  // namespace
}  // namespace libquorvane::ui::cm

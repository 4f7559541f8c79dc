#pragma once

// Test support: the real engine library on an X server and session bus of the test's own, started
// once per process (GTK starts once per process), and the GTK loop run until something happened.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "src/ui/engine/engine_api.h"
#include "src/ui/handler.h"

namespace libquorvane::ui {

// Starts Xvfb (1920×1080, 24 bits), a session bus and a private runtime folder, loads the engine
// built beside the executable and starts it on the calling thread, which becomes the GTK thread.
// Later calls answer the same table. WEBKIT_DISABLE_COMPOSITING_MODE is set first, as some desktops
// do: the engine must clear it for its own web process.
base::Result<const qv_engine_api*> start_real_engine();

// Starts the real engine before a test program's first test and hands its table to `*api`:
// registered once per program with testing::AddGlobalTestEnvironment.
class RealEngineEnvironment : public testing::Environment {
 public:
  explicit RealEngineEnvironment(const qv_engine_api** api) : api_(api) {}
  void SetUp() override;

 private:
  const qv_engine_api** api_;
};

// Registers a RealEngineEnvironment for a page test whose pictures are read from the X server:
// Xvfb shares no GPU buffers and WebKit's DMA-BUF renderer would paint nothing on its screen, so
// WEBKIT_DISABLE_DMABUF_RENDERER is set first. Called as a test program's globals are made.
testing::Environment* add_page_test_environment(const qv_engine_api** api);

// Runs the GTK loop until `done` answers true or a minute has passed; answers `done()`.
bool pump_until(const std::function<bool()>& done);

// The debug text of the answer of a test page's function "probe" to (`fn`, `args` as JSON text),
// the page's way of letting a test call any of its functions. A call made before the page is
// ready is tried again, up to `attempts` times; a failure of the last one fails the test.
std::string probe_page(const qv_engine_api* api, qv_window* window, const std::string& fn,
                       const std::string& args = "[]", int attempts = 2);

// A whole text file (the pages under ui/, for the tests that load them).
std::string read_text_file(const std::string& path);

// `page` composed as the program composes it, its parts read from the files in `ui_dir`.
std::string compose_ui_page(const std::string& page, const std::string& ui_dir);

// What a test page's probes start from: the page function "probe" through which probe_page()
// calls any page function (its answer {ok: ...} or {err: ...}), q(selector), and for the page's
// message box the button with a label and a field typed in (its value set, then a keyup).
inline constexpr const char* kPageProbes = R"(<script>
function probe(name, args) {
  try { return {ok: window[name].apply(null, JSON.parse(args))}; }
  catch (e) { return {err: String(e && e.message) + ' ' + String(e && e.stack)}; }
}
function q(s) { return document.querySelector(s); }
function boxButton(label) {
  return Array.from(document.querySelectorAll('#msgbox .buttons button')).filter(function (x) { return x.textContent == label; })[0];
}
function typeInBox(name, value) {
  var i = document.querySelector('#msgbox [name="' + name + '"]');
  i.value = value;
  i.dispatchEvent(new Event('keyup', {bubbles: true}));
}
</script>)";

// `page` from `ui_dir` composed as the program composes it, with `head` (scripts such as
// kPageFakeTimers) at the start of its body, before the page's own elements and scripts, and
// kPageProbes and then `probes` before the end of its body.
std::string compose_test_page(const std::string& ui_dir, const std::string& head,
                              const char* probes, const std::string& page = "index.html");

// A script element for a page's head: setTimeout and clearTimeout keep their timers for the
// test, whose page function runTimers() runs every one due (once each) and answers their delays.
inline constexpr const char* kPageFakeTimers = R"(<script>
var timers = [];
window.setTimeout = function (f, ms) { timers.push({f: f, ms: ms}); return timers.length; };
window.clearTimeout = function (id) { if (timers[id - 1]) timers[id - 1].cancelled = true; };
function runTimers() {
  var due = timers.filter(function (t) { return !t.cancelled && !t.ran; });
  due.forEach(function (t) { t.ran = true; t.f(); });
  return due.map(function (t) { return t.ms; });
}
</script>)";

// A page's call as a test records it: the method's name, then each text, flag and number
// argument after a blank.
std::string call_line(std::string name, const std::vector<Arg>& args);

// Arrays as a handler answers them: of texts, of numbers, and the main window's connection
// status (the status, whether the key is confirmed, the ID).
Value texts_value(const qv_engine_api* api, const std::vector<std::string>& list);
Value i32s_value(const qv_engine_api* api, const std::vector<int32_t>& list);
Value connect_status_value(const qv_engine_api* api, int32_t status, bool key_confirmed,
                           std::string_view id);

// Methods without arguments, one for each of `names`, that answer the flag or the text `*state`
// holds under the method's name (false or empty where it holds none).
void add_flag_methods(const qv_engine_api* api, std::vector<Method>& out,
                      std::map<std::string, bool>* state, std::initializer_list<const char*> names);
void add_text_methods(const qv_engine_api* api, std::vector<Method>& out,
                      std::map<std::string, std::string>* state,
                      std::initializer_list<const char*> names);

// The flag and text questions that every page test of the main window answers from its state,
// as add_flag_methods and add_text_methods answer them: the build and desktop flags, the
// password flags and whether the session lists changed; the ID, the error, the update, the
// remote ID, the one-time password, the program's name and icon, and whether settings may
// change.
void add_main_window_state_methods(const qv_engine_api* api, std::vector<Method>& out,
                                   std::map<std::string, bool>* flags,
                                   std::map<std::string, std::string>* texts);

// The permission questions (screen recording, the process trusted, the daemon installed), each
// with its flag whether to prompt, answered yes.
void add_granted_permissions(const qv_engine_api* api, std::vector<Method>& out);

// Methods that answer nothing and record each call in `*calls`, written by `line`: one for each
// name with its argument kinds.
using CallLine = std::function<std::string(std::string, const std::vector<Arg>&)>;
void add_recorded_methods(std::vector<Method>& out, std::vector<std::string>* calls,
                          const std::vector<std::pair<const char*, std::vector<ArgKind>>>& methods,
                          CallLine line = call_line);

// The changes that any page of the main window may order, recorded as add_recorded_methods
// records them: the one-time password renewed, the permanent password set, the remote ID
// stored, a new connection, a link opened and the window closing.
void add_main_window_changes(std::vector<Method>& out, std::vector<std::string>* calls,
                             CallLine line = call_line);

// get_option answered from `*options`, and set_option stored there and recorded in `*calls`.
void add_option_methods(const qv_engine_api* api, std::vector<Method>& out,
                        std::map<std::string, std::string>* options,
                        std::vector<std::string>* calls);

// The main window's questions that a page test answers alike, added to `out`. A still window:
// get_size of no size, get_mouse_time long ago. Empty session lists: get_recent_sessions and
// get_fav with no peers.
void add_still_window_methods(const qv_engine_api* api, std::vector<Method>& out);
void add_empty_session_lists(const qv_engine_api* api, std::vector<Method>& out);

// The window handler of a page test: answers the page's calls from `methods` by name.
class MethodTableHandler final : public Handler {
 public:
  MethodTableHandler(const qv_engine_api* api, std::vector<Method> methods)
      : dispatcher_(api, std::move(methods)) {}
  uint32_t subscription() const override { return 0x700; }
  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    return dispatcher_.call(name, argc, argv, result);
  }

 private:
  Dispatcher dispatcher_;
};

// A page loaded into a shown window of its own with `methods` answering as the window's handler;
// the window is destroyed with it.
class TestPage {
 public:
  TestPage(const qv_engine_api* api, std::vector<Method> methods, const std::string& html,
           const char* name = "index.html");
  ~TestPage();
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;

  // The debug text of page function `fn`'s answer to `args` (JSON), once the page is loaded.
  std::string call(const std::string& fn, const std::string& args = "[]");
  // The answer's "ok" value as JSON text; an answer without one fails the test.
  std::string ok(const std::string& fn, const std::string& args = "[]");

  const qv_engine_api* const api;
  qv_window* const w;
};

// What the test's X server shows: 8-bit RGB of the whole screen, also written to `path`.
std::string screenshot(const std::string& path);

// How many colours a sample of every seventh pixel of `rgb` holds: a window that shows a page's
// text and controls has many, an empty one the desktop's and its own background.
size_t colours(const std::string& rgb);

// The screen once it shows more than `min_colours` colours (the GTK loop runs meanwhile; a
// screen that never does fails the test), also written to `path`.
std::string painted_screen(const std::string& path, size_t min_colours);

// How many pixels of two screenshots differ (over the length of the shorter).
size_t differing_pixels(const std::string& a, const std::string& b);

// Checks that a page painted in the light theme and in the dark one differ in most of its 800
// by 600 window. `paint(theme, path)` shows the page with option "allow-darktheme" as `theme`
// ("" light, "Y" dark) and answers the whole screen once painted, also written to `path`. The
// pictures are named by `name` and this process (other test runs may share the temporary
// folder) and removed afterwards.
void expect_themes_paint_differently(
    const std::string& name,
    const std::function<std::string(const std::string& theme, const std::string& path)>& paint);

}  // namespace libquorvane::ui

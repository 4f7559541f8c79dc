// ctest-label: integration
// The pages' shared script library and style sheet in the real engine, inlined into a test page
// as the program composes every page, with a window handler that answers like the main window's
// and records what the page asked: the library's functions, the program's entry points on the
// handler element and the message box by type.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"
#include "src/ui/window_start.h"
#include "src/ui_interface/translations.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui {
namespace {

const qv_engine_api* g_api = nullptr;

[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new RealEngineEnvironment(&g_api));

// The page: the two shared texts by their include lines, the box's element, an element with id
// "handler" (a session page) when asked, and the test's probes.
std::string test_page(bool handler_element) {
  const std::string page = std::string(R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<style>
@import url(common.css);
</style></head><body>)") + (handler_element ? "<div id=\"handler\"></div>" : "") +
                           R"(<div id="msgbox"></div>
<script>
include "common.tis";
var seen = [];
closeWindow = function () { record('closed'); };
var timers = [];
function fakeTimers() {
  timers = [];
  window.setTimeout = function (f, ms) { timers.push({f: f, ms: ms}); return timers.length; };
  window.clearTimeout = function (id) { if (timers[id - 1]) timers[id - 1].cancelled = true; };
  return true;
}
// Runs the timers due so far (not those they add); answers their delays.
function runTimers() {
  var due = timers.filter(function (t) { return !t.cancelled && !t.ran; });
  due.forEach(function (t) { t.ran = true; t.f(); });
  return due.map(function (t) { return t.ms; });
}
// Every delay asked for since fakeTimers(), cancelled or not.
function scheduled() { return timers.map(function (t) { return t.ms; }); }
function probe(name, args) {
  try { return {ok: window[name].apply(null, JSON.parse(args))}; }
  catch (e) { return {err: String(e && e.message)}; }
}
function record() { seen.push(Array.from(arguments).map(function (a) {
  return a === undefined ? 'undefined' : a instanceof Node ? 'element' : a; })); }
function open(type, content, callbackKind, hasRetry, link) {
  var cb = null;
  if (callbackKind == 'record') cb = function (v) { record(v); };
  if (callbackKind == 'space') cb = function (v) { record(v); return ' '; };
  if (callbackKind == 'text') cb = function (v) { record(v); return 'wrong code'; };
  msgbox(type, 'Title', content, link || '', cb, 180, 500, !!hasRetry);
  runTimers();
  return state();
}
function box() { return document.querySelector('#msgbox .box'); }
function state() {
  var b = box();
  if (!b) return null;
  return {buttons: Array.from(b.querySelectorAll('.buttons button')).map(function (x) { return x.textContent; }),
          color: b.style.borderColor, icon: !!b.querySelector('.icon'),
          error: b.querySelector('#error').textContent,
          progress: b.querySelector('.buttons .progress').style.display != 'none',
          content: b.querySelector('.content').innerHTML};
}
function press(text) {
  var found = Array.from(box().querySelectorAll('.buttons button')).filter(function (x) { return x.textContent == text; });
  found[0].click();
  runTimers();
  return state();
}
function key(name) {
  box().dispatchEvent(new KeyboardEvent('keydown', {key: name, bubbles: true}));
  runTimers();
  return state();
}
function typeInto(name, value) { box().querySelector('[name="' + name + '"]').value = value; return true; }
function entry(name, args) {
  document.getElementById('handler')[name].apply(null, args);
  return true;
}
function windowBox() { return {area: view.workArea(), box: view.box(), state: view.windowState}; }
function globals() {
  return {is_xfce: is_xfce, is_linux: is_linux, OS: OS, reconnectTimeout: reconnectTimeout,
          seen: seen, last: last_msgbox_tag};
}
function request() {
  httpRequest('https://api.example/x', 'post', {a: 1}, function (r) { record(r); },
              function (s, c) { record('error', s, c); });
  return true;
}
function chat(text) {
  var msgs = [{name: 'me', text: 'hi <b>', time: '10:00:00'}, {name: 'Peer', text: 'yo', time: '10:00:01'}];
  var c = ChatBox(msgs, function (t) { record(t); });
  document.body.appendChild(c);
  c.input.value = text;
  c.querySelector('.send span').click();
  return {input: c.input.value, captions: Array.from(c.querySelectorAll('.name')).map(function (x) { return x.textContent; }),
          sides: Array.from(c.querySelectorAll('.msg')).map(function (x) { return x.className; }),
          texts: Array.from(c.querySelectorAll('.text')).map(function (x) { return x.innerHTML; })};
}
</script></body></html>)";
  return compose_ui_page(page, PELVANTOR_UI_DIR);
}

// The program's translator over the English table, as a window of the product sees it.
class EnglishInputs final : public ui_interface::TranslationInputs {
 public:
  std::string lang_option() override { return "en"; }
  std::string app_name() override { return "Pelvantor"; }
  std::optional<std::string> environment(const char*) override { return std::nullopt; }
};

const ui_interface::Translator& english_translator() {
  static EnglishInputs inputs;
  static const ui_interface::Translator translator(inputs);
  return translator;
}

// The window's handler: the main window's methods the library calls, recorded, or none.
class PageHandler : public Handler {
 public:
  PageHandler(std::vector<std::string>* calls, bool bare)
      : dispatcher_(g_api, bare ? std::vector<Method>{} : methods(calls)) {}
  uint32_t subscription() const override { return 0x700; }
  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    return dispatcher_.call(name, argc, argv, result);
  }

 private:
  static std::vector<Method> methods(std::vector<std::string>* calls) {
    const qv_engine_api* api = g_api;
    auto record = [calls, api](std::string name) {
      return [calls, api, name](const std::vector<Arg>& a) {
        std::string line = name;
        for (const Arg& x : a) {
          if (auto* s = std::get_if<std::string>(&x)) line += " " + *s;
          if (auto* b = std::get_if<bool>(&x)) line += *b ? " true" : " false";
        }
        calls->push_back(line);
        return Value::undefined(api);
      };
    };
    static const std::map<std::string, std::string> kTexts = {
        {"OK", "Gut"},
        {"Cancel", "Abbrechen"},
        {"Failed to connect", "Verbindung fehlgeschlagen"},
        {"Connection reset",
         "Verbindung zur\xc3\xbc"
         "ckgesetzt"},
        {"id_change_tip", "Nur <b>Buchstaben</b>"},
    };
    auto status = std::make_shared<int>(0);
    return {
        {"t",
         {ArgKind::kString},
         [api](const std::vector<Arg>& a) {
           // The fixed texts above; every other key as the program translates it.
           const auto& key = std::get<std::string>(a[0]);
           auto found = kTexts.find(key);
           return Value::text(
               api, found == kTexts.end() ? english_translator().translate(key) : found->second);
         }},
        {"get_option",
         {ArgKind::kString},
         [api](const std::vector<Arg>&) { return Value::text(api, ""); }},
        {"get_remember", {}, [api](const std::vector<Arg>&) { return Value::boolean(api, true); }},
        {"is_xfce", {}, [api](const std::vector<Arg>&) { return Value::boolean(api, false); }},
        {"get_icon", {}, [api](const std::vector<Arg>&) { return Value::text(api, ""); }},
        {"login",
         {ArgKind::kString, ArgKind::kString, ArgKind::kString, ArgKind::kBool},
         record("login")},
        {"reconnect", {ArgKind::kBool}, record("reconnect")},
        {"continue_insecure_connection", {ArgKind::kBool}, record("continue_insecure_connection")},
        {"post_request",
         {ArgKind::kString, ArgKind::kString, ArgKind::kString},
         record("post_request")},
        {"get_async_job_status",
         {},
         [api, status](const std::vector<Arg>&) {
           // Two polls see the job running, the third its answer.
           return Value::text(api, ++*status < 3 ? " " : R"({"ok":1})");
         }},
    };
  }
  Dispatcher dispatcher_;
};

struct Page {
  qv_window* w = nullptr;
  std::vector<std::string> calls;
  Page(bool handler_element, bool bare = false) {
    w = g_api->window_create(0x96);
    qv_handler h = to_engine(std::make_unique<PageHandler>(&calls, bare));
    g_api->window_attach_handler(w, &h);
    const std::string html = test_page(handler_element);
    g_api->window_load_html(w, html.data(), html.size(), "index.html");
    g_api->window_show(w);
  }
  ~Page() { g_api->window_destroy(w); }

  // The debug text of page function `fn`'s answer to `args` (JSON), once the page is loaded.
  std::string call(const std::string& fn, const std::string& args = "[]") {
    return probe_page(g_api, w, fn, args);
  }
};

TEST(PageLibraryTest, TextsColoursAndFlags) {
  Page page(false);
  struct Case {
    std::string fn, args, answer;
  };
  const std::vector<Case> cases = {
      {"translate", R"(["OK"])", R"({"ok":"Gut"})"},
      {"translate", R"(["no such key"])", R"({"ok":"no such key"})"},
      // The seed the script gives 160 << 16 + 114 << 8 + 91 is 5120.
      {"hashCode", R"([""])", R"({"ok":5120})"},
      {"hashCode", R"(["a"])", R"({"ok":158817})"},
      {"intToRGB", R"([16777215])", R"x({"ok":"rgba(255, 127,255,1)"})x"},
      {"intToRGB", R"([8421504, 0.5])", R"x({"ok":"rgba(128, 0,128,0.5)"})x"},
      {"getScaleFactor", "[]", R"({"ok":1})"},
      {"scaleIt", "[7.9]", R"({"ok":7})"},
      {"isReasonableSize", "[[3200, -3200]]", R"({"ok":true})"},
      {"isReasonableSize", "[[3201, 0]]", R"({"ok":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(page.call(c.fn, c.args), c.answer) << c.fn << c.args;
  // A stable colour per name, its green part at most 127.
  const std::string first = page.call("string2RGB", R"(["Zoë"])");
  EXPECT_EQ(page.call("string2RGB", R"(["Zoë"])"), first);
  for (const char* name :
       {"\"a\"", "\"peer-1\"", "\"\xf0\x9f\x98\x80\"", "\"long name with blanks\""}) {
    const std::string rgb = page.call("string2RGB", std::string("[") + name + "]");
    const auto comma = rgb.find(", ");
    ASSERT_NE(comma, std::string::npos) << rgb;
    EXPECT_LE(std::stoi(rgb.substr(comma + 2)), 127) << rgb;
  }
  EXPECT_EQ(page.call("isEnterKey", R"([{"key": "x", "keyCode": 65421}])"), R"({"ok":true})");
}

TEST(PageLibraryTest, AHandlerWithoutTheMethodsLeavesKeysAndDefaults) {
  Page page(false, /*bare=*/true);
  EXPECT_EQ(page.call("translate", R"(["Remember password"])"), R"({"ok":"Remember password"})");
  const std::string g = page.call("globals");
  EXPECT_NE(g.find(R"("is_xfce":false,"is_linux":true,"OS":"Linux")"), std::string::npos) << g;
}

TEST(PageLibraryTest, BoxesByType) {
  Page page(false);
  struct Case {
    std::string type;
    std::string buttons;  // the row's texts in order
    std::string color;
    bool icon, progress;
  };
  const std::vector<Case> cases = {
      {"custom", R"(["Abbrechen","Gut"])", "rgb(44, 140, 255)", false, false},
      {"custom-error", R"(["Gut"])", "rgb(224, 79, 95)", true, false},
      {"custom-nocancel-nook", "[]", "rgb(44, 140, 255)", false, false},
      {"custom-nocancel-nook-hasclose", R"(["Close"])", "rgb(44, 140, 255)", false, false},
      {"custom-skip", R"(["Abbrechen","Skip","Gut"])", "rgb(44, 140, 255)", false, false},
      {"connecting", R"(["Abbrechen"])", "rgb(44, 140, 255)", true, true},
      {"success", R"(["Abbrechen"])", "rgb(50, 190, 166)", true, false},
      {"input-password", R"(["Abbrechen","Gut"])", "rgb(173, 68, 142)", true, false},
      {"re-input-password", R"(["Abbrechen","Gut"])", "rgb(224, 79, 95)", true, false},
      {"restarting", R"(["Gut"])", "rgb(44, 140, 255)", false, false},
      {"insecure-connection-hasclose", R"(["Continue","Abbrechen","Disconnect"])",
       "rgb(44, 140, 255)", false, false},
      {"custom-take-screenshot-nocancel-nook", R"(["Save as...","Copy to clipboard","Abbrechen"])",
       "rgb(44, 140, 255)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(page.call("fakeTimers"), R"({"ok":true})");
    const std::string s = page.call("open", "[\"" + c.type + "\", \"text\", \"record\"]");
    EXPECT_NE(s.find("\"buttons\":" + c.buttons), std::string::npos) << s;
    EXPECT_NE(s.find("\"color\":\"" + c.color + "\""), std::string::npos) << s;
    EXPECT_NE(s.find(std::string("\"icon\":") + (c.icon ? "true" : "false")), std::string::npos)
        << s;
    EXPECT_NE(s.find(std::string("\"progress\":") + (c.progress ? "true" : "false")),
              std::string::npos)
        << s;
  }
  // With a retry the row reads OK (cancel) then Retry.
  page.call("fakeTimers");
  EXPECT_NE(
      page.call("open", R"(["error", "x", "record", true])").find(R"("buttons":["Gut","Retry"])"),
      std::string::npos);
}

TEST(PageLibraryTest, ContentIsTranslatedByPiecesAndPeerTextStaysText) {
  Page page(false);
  page.call("fakeTimers");
  struct Case {
    std::string content, shown;
  };
  const std::vector<Case> cases = {
      {"Failed to connect: Connection reset",
       "Verbindung fehlgeschlagen: Verbindung zur\xc3\xbc"
       "ckgesetzt"},
      {"id_change_tip <i>from a peer</i>", "Nur <b>Buchstaben</b> &lt;i&gt;from a peer&lt;/i&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"OK", "Gut"},
      // A peer's text that the translator changes all the same (the product family's name
      // replaced, a placeholder filled into a table's text) is still not markup.
      {"Quorvane <img src=x onerror=alert(1)>", "Pelvantor &lt;img src=x onerror=alert(1)&gt;"},
      {"{<img src=x onerror=alert(1)>}-to-update-tip",
       "&lt;img src=x onerror=alert(1)&gt; will close now and install the new version."},
      {"Failed to connect: Quorvane <b>x</b>",
       "Verbindung fehlgeschlagen: Pelvantor &lt;b&gt;x&lt;/b&gt;"},
      {"{Pelvantor}-to-update-tip", "Pelvantor will close now and install the new version."},
      {"{<img src=x onerror=alert(1)>}", "&lt;img src=x onerror=alert(1)&gt;"},
      {"Failed to connect: {<i>x</i>}", "Verbindung fehlgeschlagen: &lt;i&gt;x&lt;/i&gt;"},
      {"upgrade_remote_quorvane_client_to_{<b>9</b>}_tip",
       "Please upgrade the Pelvantor client to version &lt;b&gt;9&lt;/b&gt; or newer on the remote "
       "side!"},
      {"upgrade_remote_quorvane_client_to_{1.3.9}_tip",
       "Please upgrade the Pelvantor client to version 1.3.9 or newer on the remote side!"},
  };
  for (const Case& c : cases) {
    const std::string s =
        page.call("open", "[\"custom\", " + std::string("\"") + c.content + "\"]");
    EXPECT_NE(s.find("\"content\":\"" + c.shown + "\""), std::string::npos) << s;
  }
}

TEST(PageLibraryTest, CallbacksKeysAndTheLoginBox) {
  Page page(false);
  page.call("fakeTimers");
  // A blank answer keeps the box as it is; a visible one shows as the error.
  page.call("open", R"(["custom", "x", "space"])");
  std::string s = page.call("press", R"(["Gut"])");
  EXPECT_NE(s.find(R"("error":"")"), std::string::npos) << s;
  page.call("open", R"(["custom", "x", "text"])");
  s = page.call("press", R"(["Gut"])");
  EXPECT_NE(s.find(R"("error":"wrong code")"), std::string::npos) << s;
  // Escape cancels where there is a Cancel, not in an error box.
  page.call("open", R"(["custom-error", "x", "record"])");
  EXPECT_NE(page.call("key", R"(["Escape"])"), R"({"ok":null})");
  page.call("open", R"(["custom", "x", "record"])");
  EXPECT_EQ(page.call("key", R"(["Escape"])"), R"({"ok":null})");
  // Enter in an insecure-connection box disconnects and closes the window.
  page.call("open", R"(["insecure-connection", "x"])");
  EXPECT_EQ(page.call("key", R"(["Enter"])"), R"({"ok":null})");
  EXPECT_NE(page.call("globals").find(R"("closed")"), std::string::npos);
  // An empty password is no login at all; a typed one logs in and shows the connecting box.
  page.call("open", R"(["input-password", ""])");
  page.call("typeInto", R"(["password", "   "])");
  page.call("press", R"(["Gut"])");
  page.call("open", R"(["input-password", ""])");
  page.call("typeInto", R"(["password", " secret "])");
  s = page.call("press", R"(["Gut"])");
  EXPECT_NE(s.find(R"("buttons":["Abbrechen"])"), std::string::npos) << s;  // "connecting"
  EXPECT_EQ(page.calls, (std::vector<std::string>{"continue_insecure_connection false",
                                                  "login   secret true"}));
}

TEST(PageLibraryTest, EntryPointsOnTheHandlerElementAndTheRetryBackOff) {
  Page page(true);
  page.call("fakeTimers");
  page.call("entry", R"(["msgbox", ["custom", "T", "x"]])");
  EXPECT_EQ(page.call("runTimers"), R"({"ok":[60]})");
  page.call("runTimers");  // the content fill
  const std::string tag = "custom-T-x-";
  page.call("entry", R"(["cancel_msgbox", ["other"]])");
  EXPECT_NE(page.call("state"), R"({"ok":null})");
  page.call("entry", "[\"cancel_msgbox\", [\"" + tag + "\"]]");
  EXPECT_EQ(page.call("state"), R"({"ok":null})");
  // Three boxes with a retry schedule it after 1, 2 and 4 s (each replacing the one before);
  // one without resets the next delay to 1 s.
  page.call("fakeTimers");
  for (int i = 0; i < 3; ++i)
    page.call("entry", R"(["msgbox_retry", ["error", "T", "x", "", true]])");
  EXPECT_EQ(page.call("scheduled"), R"({"ok":[60,1000,60,2000,60,4000]})");
  EXPECT_NE(page.call("globals").find(R"("reconnectTimeout":8000)"), std::string::npos);
  page.call("runTimers");  // the three boxes and the one retry left: 4 s
  page.call("entry", R"(["msgbox_retry", ["error", "T", "x", "", false]])");
  EXPECT_NE(page.call("globals").find(R"("reconnectTimeout":1000)"), std::string::npos);
  page.call("fakeTimers");
  page.call("entry", R"(["msgbox_retry", ["error", "T", "x", "", true]])");
  EXPECT_EQ(page.call("scheduled"), R"({"ok":[60,1000]})");
  // The retry reconnects (the 4 s one ran above).
  EXPECT_NE(std::find(page.calls.begin(), page.calls.end(), "reconnect false"), page.calls.end());
}

TEST(PageLibraryTest, ChatAndPolledRequests) {
  Page page(false);
  std::string s = page.call("chat", R"(["  "])");
  EXPECT_NE(s.find(R"("input":"")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("captions":["10:00:00 me","Peer 10:00:01"])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("sides":["right-side msg","left-side msg"])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("texts":["hi &lt;b&gt;","yo"])"), std::string::npos) << s;
  EXPECT_NE(page.call("globals").find(R"("seen":[])"), std::string::npos);  // blanks send nothing
  // The request is posted once and polled while its status is a blank.
  page.call("fakeTimers");
  page.call("request");
  for (int i = 0; i < 4; ++i) page.call("runTimers");
  EXPECT_EQ(page.calls,
            (std::vector<std::string>{"post_request https://api.example/x {\"a\":1} "}));
  EXPECT_NE(page.call("globals").find(R"("seen":[[{"ok":1}]])"), std::string::npos);
}

TEST(PageLibraryTest, CenterizeMovesTheWindowInsideItsScreensWorkArea) {
  Page page(false);
  const std::string before = page.call("windowBox");
  EXPECT_NE(before.find(R"("area":[0,0,1920,1080])"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("state":1)"), std::string::npos) << before;
  page.call("centerize", "[400, 300]");
  // Larger than the screen: clamped to it.
  std::string now;
  EXPECT_TRUE(pump_until([&] {
    now = page.call("windowBox");
    return now.find(R"("box":[760,390,400,300])") != std::string::npos;
  })) << now;
  page.call("centerize", "[5000, 300]");
  EXPECT_TRUE(pump_until([&] {
    now = page.call("windowBox");
    return now.find(R"("box":[0,390,1920,300])") != std::string::npos;
  })) << now;
}

}  // namespace
}  // namespace libquorvane::ui

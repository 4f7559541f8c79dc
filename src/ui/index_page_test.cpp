// ctest-label: integration
// The main window's page in the real engine, composed as the program composes it, with a window
// handler that answers the main window's methods from a state the test sets and records what the
// page changed. The page's timers are fake from its first line, so the polls run when a test
// says: the ID display and the typing in the remote-ID field, the connect flow, the password
// panel and its menu and dialogs, the status line, and the light and dark pictures on the screen.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"
#include "src/ui/window_start.h"
#include "tests/support/dbus_session.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui {
namespace {

const qv_engine_api* g_api = nullptr;

// An accessibility bus of the test's own, named to GTK before it starts, so that the page's
// controls can be read as a screen reader reads them.
class AccessibilityBus : public testing::Environment {
 public:
  void SetUp() override {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    if (!bus) return;
    bus_ = std::move(*bus);
    setenv("AT_SPI_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static std::string address() {
    const char* a = getenv("AT_SPI_BUS_ADDRESS");
    return a ? a : "";
  }

 private:
  std::unique_ptr<test_support::DbusSession> bus_;
};
[[maybe_unused]] testing::Environment* const kAccessibility =
    testing::AddGlobalTestEnvironment(new AccessibilityBus);

[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

// Timers the test runs by hand, installed before the page's own script; and probes after it.
constexpr const char* kFakeTimers = kPageFakeTimers;

constexpr const char* kProbes = R"(<script>
// The remote-ID field after `value` arrived with the caret at `caret`.
function typeId(value, caret) {
  var f = q('#remote_id');
  f.value = value;
  f.setSelectionRange(caret, caret);
  f.dispatchEvent(new Event('input', {bubbles: true}));
  return [f.value, f.selectionStart];
}
function click(s) { q(s).click(); runTimers(); return true; }
function text(s) { var e = q(s); return e ? (e.value !== undefined && e.tagName == 'INPUT' ? e.value : e.textContent) : null; }
function status() {
  var s = q('#connect-status');
  return s ? [s.querySelector('.dot').style.background, s.textContent] : null;
}
function menu() {
  q('#edit-password').click();
  return Array.from(q('#edit-password-context').children).map(function (li) {
    if (li.tagName == 'HR') return '-';
    var sub = li.querySelector('ul');
    if (sub) return Array.from(sub.children).map(function (x) {
      return x.id + (x.classList.contains('selected') ? '*' : '') + (x.classList.contains('disabled') ? '!' : ''); });
    return li.id + (li.classList.contains('selected') ? '*' : '') + (li.classList.contains('disabled') ? '!' : '');
  });
}
function box() {
  var b = document.querySelector('#msgbox .box');
  if (!b) return null;
  var ok = Array.from(b.querySelectorAll('.buttons button')).filter(function (x) { return x.textContent == 'OK'; })[0];
  return {title: b.querySelector('.caption').textContent, text: b.querySelector('.content').textContent,
          error: b.querySelector('#error').textContent, ok_disabled: ok ? ok.disabled : null};
}
function fill(name, value) { typeInBox(name, value); runTimers(); return box(); }
function press(label) { boxButton(label).click(); runTimers(); return box(); }
function names() {
  return Array.from(document.querySelectorAll('input, button, [role="button"], [role="link"], [role^="menuitem"]'))
      .filter(function (e) { return !(e.getAttribute('aria-label') || '').trim(); })
      .map(function (e) { return e.outerHTML.substring(0, 80); });
}
function eval_enter() {
  var f = q('#remote_id');
  f.focus();
  f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  runTimers();
  return true;
}
function dark(on) { document.documentElement.classList.toggle('darktheme', on); return true; }
function pointer(kind) {
  document.documentElement.dispatchEvent(new MouseEvent(kind));
  runTimers();
  return getComputedStyle(q('#overlay')).display;
}
function overlayDisplay() { return getComputedStyle(q('#overlay')).display; }
function windowBox() { return view.box(); }
function delays() { return timers.filter(function (t) { return !t.ran; }).map(function (t) { return t.ms; }); }
function bannerTexts() { return Array.from(document.querySelectorAll('.banner')).map(function (b) { return b.textContent; }); }
function bg() { return [document.documentElement.className, getComputedStyle(document.body).backgroundColor]; }
</script>)";

std::string index_page() { return compose_test_page(PELVANTOR_UI_DIR, kFakeTimers, kProbes); }

// What the main window's handler answers, as the test sets it, and what the page changed.
struct MainWindow {
  std::map<std::string, bool> flags;  // the no-argument true/false methods
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> options, builtin;
  std::set<std::string> fixed;
  int status = 0;
  bool key_confirmed = false;
  std::string status_id;
  std::vector<int> size = {0, 0, 0, 0};
  int mouse_checks = 0;
  bool mouse_moved_now = false;  // get_mouse_time answers the present time, else long ago
  std::vector<std::string> calls;
};

std::vector<Method> methods(MainWindow* m) {
  const qv_engine_api* api = g_api;
  std::vector<Method> out;
  add_main_window_state_methods(api, out, &m->flags, &m->texts);
  add_flag_methods(api, out, &m->flags, {"has_valid_2fa"});
  // The permission questions: true unless the test says otherwise; a prompt is recorded.
  for (const char* name :
       {"is_can_screen_recording", "is_process_trusted", "is_installed_daemon"}) {
    out.push_back(
        {name, {ArgKind::kBool}, [m, api, n = std::string(name)](const std::vector<Arg>& a) {
           if (std::get<bool>(a[0])) m->calls.push_back(call_line(n, a));
           auto f = m->flags.find(n);
           return Value::boolean(api, f == m->flags.end() || f->second);
         }});
  }
  add_text_methods(api, out, &m->texts, {"generate2fa"});
  // What changes something is recorded.
  add_main_window_changes(out, &m->calls);
  out.push_back({"t", {ArgKind::kString}, [api](const std::vector<Arg>& a) {
                   return Value::text(api, std::get<std::string>(a[0]));
                 }});
  add_option_methods(api, out, &m->options, &m->calls);
  out.push_back({"get_builtin_option", {ArgKind::kString}, [m, api](const std::vector<Arg>& a) {
                   return Value::text(api, m->builtin[std::get<std::string>(a[0])]);
                 }});
  out.push_back({"is_option_fixed", {ArgKind::kString}, [m, api](const std::vector<Arg>& a) {
                   return Value::boolean(api, m->fixed.count(std::get<std::string>(a[0])) > 0);
                 }});
  out.push_back({"handle_relay_id", {ArgKind::kString}, [api](const std::vector<Arg>& a) {
                   std::string id = std::get<std::string>(a[0]);
                   if (id.ends_with("\\r") || id.ends_with("/r")) id.resize(id.size() - 2);
                   return Value::text(api, id);
                 }});
  out.push_back({"get_connect_status", {}, [m, api](const std::vector<Arg>&) {
                   return connect_status_value(api, m->status, m->key_confirmed, m->status_id);
                 }});
  out.push_back(
      {"get_size", {}, [m, api](const std::vector<Arg>&) { return i32s_value(api, m->size); }});
  out.push_back({"check_mouse_time", {}, [m](const std::vector<Arg>&) {
                   ++m->mouse_checks;
                   return Value();
                 }});
  out.push_back({"get_mouse_time", {}, [api, m](const std::vector<Arg>&) {
                   using namespace std::chrono;
                   const auto now =
                       duration_cast<milliseconds>(system_clock::now().time_since_epoch());
                   return Value::f64(api, m->mouse_moved_now ? double(now.count()) : 0.0);
                 }});
  out.push_back({"generate_2fa_img_src", {ArgKind::kString}, [api](const std::vector<Arg>&) {
                   return Value::text(api, "data:image/png;base64,iVBORw0KGgo=");
                 }});
  out.push_back({"verify2fa", {ArgKind::kString}, [api, m](const std::vector<Arg>& a) {
                   m->calls.push_back(call_line("verify2fa", a));
                   return Value::boolean(api, std::get<std::string>(a[0]) == "123456");
                 }});
  // The session lists below the connect box: no local options and no peers.
  out.push_back({"get_local_option", {ArgKind::kString}, [api](const std::vector<Arg>&) {
                   return Value::text(api, "");
                 }});
  add_empty_session_lists(api, out);
  return out;
}

struct Page : TestPage {
  explicit Page(MainWindow* m) : TestPage(g_api, methods(m), index_page()) {}
  // One cycle of both polls (each one timer deep).
  void poll() { ok("runTimers"); }
};

MainWindow ready_window() {
  MainWindow m;
  m.texts["get_id"] = "123456789";
  m.texts["temporary_password"] = "abc123";
  m.texts["get_app_name"] = "Pelvantor";
  m.status = 1;
  m.key_confirmed = true;
  m.status_id = "123456789";
  m.texts["is_remote_modify_enabled_by_control_permissions"] = "true";
  return m;
}

TEST(IndexPageTest, FormatIdGroupsDigitsByThreeFromTheEnd) {
  MainWindow m = ready_window();
  Page page(&m);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1234567", "1 234 567"},
      {"123456789", "123 456 789"},
      {"1234", "1 234"},
      {"123", "123"},
      {"12 3", "123"},
      {"abc-12", "abc-12"},
      {" ab c ", "abc"},
      {"", ""},
      {"12a456", "12a456"},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4"},  // not ASCII digits
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(page.ok("formatId", "[\"" + in + "\"]"), "\"" + out + "\"") << in;
}

TEST(IndexPageTest, TypingReformatsOnlyAsTextGrowsAndKeepsTheCaretBehindTheDigit) {
  MainWindow m = ready_window();
  Page page(&m);
  // Typed one by one: grouping appears as the fourth digit arrives.
  EXPECT_EQ(page.ok("typeId", R"(["123", 3])"), R"(["123",3])");
  EXPECT_EQ(page.ok("typeId", R"(["1234", 4])"), R"(["1 234",5])");
  EXPECT_EQ(page.ok("typeId", R"(["1 2345", 6])"), R"(["12 345",6])");
  EXPECT_EQ(page.ok("typeId", R"(["12 3456", 7])"), R"(["123 456",7])");
  // A digit typed in the middle: the caret stays behind it (and its group's space).
  EXPECT_EQ(page.ok("typeId", R"(["1237 456", 4])"), R"(["1 237 456",6])");
  // Deleting in the middle leaves the text as it is.
  EXPECT_EQ(page.ok("typeId", R"(["1 27 456", 4])"), R"(["1 27 456",4])");
  // A space typed after "12" goes; "12 3" typed in full is "123".
  page.ok("typeId", R"(["", 0])");
  page.ok("typeId", R"(["12", 2])");
  EXPECT_EQ(page.ok("typeId", R"(["12 ", 3])"), R"(["12",2])");
  EXPECT_EQ(page.ok("typeId", R"(["123", 3])"), R"(["123",3])");
  // A mixed ID stays as typed.
  EXPECT_EQ(page.ok("typeId", R"(["abc-12", 6])"), R"(["abc-12",6])");
}

TEST(IndexPageTest, ConnectPassesTheKindAndTheRelayMark) {
  MainWindow m = ready_window();
  Page page(&m);
  struct Case {
    std::string typed, button, field, call;
  };
  const std::vector<Case> cases = {
      {"987 654 321", "#connect", "987 654 321", "new_remote 987654321 connect false"},
      {" 987654 321 ", "#file-transfer", "987 654 321", "new_remote 987654321 file-transfer false"},
      {"987654321\\\\r", "#connect", "987654321\\\\r", "new_remote 987654321 connect true"},
      {"peer-a/r", "#connect", "peer-a/r", "new_remote peer-a connect true"},
  };
  for (const Case& c : cases) {
    m.calls.clear();
    page.ok("typeId", "[\"" + c.typed + "\", 0]");
    page.ok("click", "[\"" + c.button + "\"]");
    EXPECT_EQ(page.ok("text", R"(["#remote_id"])"), "\"" + c.field + "\"") << c.typed;
    const std::string id = c.call.substr(11, c.call.find(' ', 11) - 11);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"set_remote_id " + id, c.call})) << c.typed;
  }
  // The session lists' kinds go through as they are ("rdp" is the handler's to restart).
  m.calls.clear();
  page.ok("createNewConnect", R"(["555 666", "rdp"])");
  page.ok("createNewConnect", R"(["555666", "port-forward"])");
  EXPECT_EQ(m.calls, (std::vector<std::string>{
                         "set_remote_id 555666", "new_remote 555666 rdp false",
                         "set_remote_id 555666", "new_remote 555666 port-forward false"}));
  // Empty: nothing at all. Enter in the field clicks Connect.
  m.calls.clear();
  page.ok("typeId", R"(["   ", 0])");
  page.ok("click", R"(["#connect"])");
  EXPECT_TRUE(m.calls.empty());
  page.ok("typeId", R"(["4444", 0])");
  page.ok("eval_enter");
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"set_remote_id 4444", "new_remote 4444 connect false"}));
}

TEST(IndexPageTest, TheOwnIdIsRefusedWithABox) {
  MainWindow m = ready_window();
  Page page(&m);
  for (const char* own : {"123456789", "123 456 789", "123456789/r"}) {
    m.calls.clear();
    page.ok("typeId", std::string("[\"") + own + "\", 0]");
    page.ok("click", R"(["#connect"])");
    const std::string box = page.ok("box");
    EXPECT_NE(box.find(R"("title":"Error","text":"You cannot connect to your own computer")"),
              std::string::npos)
        << box;
    EXPECT_TRUE(m.calls.empty()) << own;
    page.ok("closeMsgbox");
  }
}

TEST(IndexPageTest, StatusLineAndIdFollowThePoll) {
  MainWindow m = ready_window();
  m.status = 0;
  m.key_confirmed = false;
  m.status_id = "";
  m.flags["using_public_server"] = true;
  Page page(&m);
  EXPECT_EQ(page.ok("text", R"(["#my-id"])"), R"("Generating ...")");
  EXPECT_EQ(page.ok("status"), R"x(["rgb(245, 133, 59)","connecting_status"])x");
  struct Step {
    int status;
    bool stopped, public_server;
    std::string dot, text;
  };
  const std::vector<Step> steps = {
      {-1, false, true, "rgb(224, 79, 95)", "not_ready_status"},
      {1, false, true, "rgb(50, 190, 166)", "Ready, setup_server_tip"},
      {1, false, false, "rgb(50, 190, 166)", "Ready"},
      {1, true, false, "rgb(245, 133, 59)", "Service is not runningStart service"},
  };
  for (const Step& s : steps) {
    m.status = s.status;
    m.options["stop-service"] = s.stopped ? "Y" : "";
    m.flags["using_public_server"] = s.public_server;
    page.poll();
    EXPECT_EQ(page.ok("status"), "[\"" + s.dot + "\",\"" + s.text + "\"]") << s.text;
  }
  // "Start service" clears the option.
  m.calls.clear();
  page.ok("click", R"(["#connect-status .link"])");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"set_option stop-service "}));
  // The key confirmed: the ID shows, grouped.
  m.key_confirmed = true;
  page.poll();
  EXPECT_EQ(page.ok("text", R"(["#my-id"])"), R"("123 456 789")");
  // Each poll asks the server for its mouse time once.
  const int before = m.mouse_checks;
  page.poll();
  EXPECT_EQ(m.mouse_checks, before + 1);
  // A system error shows in a banner, as text.
  m.texts["get_error"] = "<b>no display</b>";
  page.poll();
  EXPECT_EQ(page.ok("text", R"([".banner.error"])"), R"("<b>no display</b>")");
}

TEST(IndexPageTest, PasswordPanelStatesAndMenu) {
  MainWindow m = ready_window();
  Page page(&m);
  EXPECT_EQ(page.ok("text", R"(["#password"])"), R"("")");  // until the first poll
  page.poll();
  EXPECT_EQ(page.ok("text", R"(["#password"])"), R"("abc123")");
  EXPECT_EQ(page.ok("menu"),
            R"(["approve-mode-password","approve-mode-click","approve-mode-both*","-",)"
            R"("use-temporary-password","use-permanent-password","use-both-passwords*","-",)"
            R"("set-password","clear-password!",["temporary-password-length-6*",)"
            R"("temporary-password-length-8","temporary-password-length-10"],"-","tfa"])");
  // Click approval: "-", no refresh, only the approval entries and the second factor.
  page.ok("click", R"(["#approve-mode-click"])");
  EXPECT_EQ(m.options["approve-mode"], "click");
  EXPECT_EQ(page.ok("text", R"(["#password"])"), R"("-")");
  EXPECT_EQ(page.ok("q", R"(["#refresh-password"])"), "null");
  EXPECT_EQ(page.ok("menu"),
            R"(["approve-mode-password","approve-mode-click*","approve-mode-both","-","tfa"])");
  // Temporary only; a stored length of 7 marks 6; a fixed method disables its three entries.
  m.options["approve-mode"] = "password";
  m.options["verification-method"] = "use-temporary-password";
  m.options["temporary-password-length"] = "7";
  m.fixed = {"verification-method"};
  m.flags["is_local_permanent_password_set"] = true;
  EXPECT_EQ(page.ok("menu"),
            R"(["approve-mode-password*","approve-mode-click","approve-mode-both","-",)"
            R"("use-temporary-password*!","use-permanent-password!","use-both-passwords!","-",)"
            R"("set-password!","clear-password",["temporary-password-length-6*",)"
            R"("temporary-password-length-8","temporary-password-length-10"],"-","tfa"])");
  // Disabled entries ignore clicks; the marked length is no change; another length renews.
  m.calls.clear();
  page.ok("click", R"(["#use-both-passwords"])");
  page.ok("click", R"(["#temporary-password-length-6"])");
  EXPECT_TRUE(m.calls.empty());
  page.ok("click", R"(["#temporary-password-length-8"])");
  page.ok("click", R"(["#clear-password"])");
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"set_option temporary-password-length 8",
                                      "update_temporary_password", "set_permanent_password "}));
  // The permanent password only: "-"; the poll sees the change.
  m.fixed.clear();
  m.options["verification-method"] = "use-permanent-password";
  page.poll();
  EXPECT_EQ(page.ok("text", R"(["#password"])"), R"("-")");
  // Both approval ways written by a custom client's default are an empty text here.
  page.ok("menu");
  page.ok("click", R"(["#approve-mode-both"])");
  EXPECT_EQ(m.options["approve-mode"], "");
}

TEST(IndexPageTest, SetPasswordDialogChecksBeforeStoring) {
  MainWindow m = ready_window();
  m.flags["is_permanent_password_set"] = true;
  Page page(&m);
  page.ok("menu");
  page.ok("click", R"(["#set-password"])");
  std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("title":"Set Password")"), std::string::npos) << box;
  EXPECT_NE(box.find("[!] preset-password-in-use-tip"), std::string::npos) << box;
  EXPECT_NE(box.find(R"("ok_disabled":true)"), std::string::npos) << box;
  struct Case {
    std::string password, confirmation, error;
  };
  const std::vector<Case> cases = {
      {"abcde", "abcde", "Too short, at least 6 characters."},
      {"abcdef", "abcdeg", "The confirmation is not identical."},
      {"", "abcdef", "The confirmation is not identical."},
  };
  for (const Case& c : cases) {
    page.ok("fill", "[\"password\", \"" + c.password + "\"]");
    page.ok("fill", "[\"confirmation\", \"" + c.confirmation + "\"]");
    box = page.ok("press", R"(["OK"])");
    EXPECT_NE(box.find("\"error\":\"" + c.error + "\""), std::string::npos) << box;
  }
  // Both blank: nothing to submit.
  page.ok("fill", R"(["password", "  "])");
  box = page.ok("fill", R"(["confirmation", " "])");
  EXPECT_NE(box.find(R"("ok_disabled":true)"), std::string::npos) << box;
  EXPECT_TRUE(m.calls.empty());
  page.ok("fill", R"(["password", " secret1 "])");
  page.ok("fill", R"(["confirmation", "secret1"])");
  EXPECT_EQ(page.ok("press", R"(["OK"])"), "null");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"set_permanent_password secret1"}));
}

TEST(IndexPageTest, SecondFactorOnAndOff) {
  MainWindow m = ready_window();
  m.texts["generate2fa"] = "otpauth://totp/x?secret=ABC";
  Page page(&m);
  page.ok("menu");
  page.ok("click", R"(["#tfa"])");
  std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("title":"enable-2fa-title","text":"enable-2fa-desc")"), std::string::npos)
      << box;
  page.ok("fill", R"(["code", "000000"])");
  box = page.ok("press", R"(["OK"])");
  EXPECT_NE(box.find(R"("error":"wrong-2fa-code")"), std::string::npos) << box;
  page.ok("fill", R"(["code", "123456"])");
  EXPECT_EQ(page.ok("press", R"(["OK"])"), "null");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"verify2fa 000000", "verify2fa 123456"}));
  // With a valid second factor the entry is marked and a click switches it off.
  m.flags["has_valid_2fa"] = true;
  m.calls.clear();
  EXPECT_NE(page.ok("menu").find("\"tfa*\""), std::string::npos);
  page.ok("click", R"(["#tfa"])");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"set_option 2fa "}));
}

TEST(IndexPageTest, OverlayCoversThePageWhileThePeerMovesThePointerWithoutLeave) {
  struct Case {
    std::string permission, option;
    bool moved;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"false", "Y", true, "block"}, {"false", "Y", false, "none"}, {"true", "", true, "none"},
      {"", "Y", true, "none"},       {"", "", true, "block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission + "/" + c.option);
    MainWindow m = ready_window();
    m.texts["is_remote_modify_enabled_by_control_permissions"] = c.permission;
    m.options["allow-remote-config-modification"] = c.option;
    m.mouse_moved_now = c.moved;
    Page page(&m);
    EXPECT_EQ(page.ok("pointer", R"(["mouseenter"])"), "\"" + c.shown + "\"");
    // A poll that renders the page again keeps the cover.
    m.texts["get_error"] = "changed";
    page.poll();
    EXPECT_EQ(page.ok("overlayDisplay"), "\"" + c.shown + "\"");
    EXPECT_EQ(page.ok("pointer", R"(["mouseleave"])"), R"("none")");
  }
}

TEST(IndexPageTest, TheStoredSizePlacesTheWindow) {
  struct Case {
    std::vector<int> stored;
    std::string box;
  };
  const std::vector<Case> cases = {
      {{100, 120, 700, 500}, "[100,120,700,500]"},
      {{0, 0, 0, 0}, "[560,240,800,600]"},         // nothing usable: centred
      {{5000, 0, 700, 500}, "[560,240,800,600]"},  // off every screen
  };
  for (const Case& c : cases) {
    MainWindow m = ready_window();
    m.size = c.stored;
    Page page(&m);
    std::string box;
    EXPECT_TRUE(pump_until([&] { return (box = page.ok("windowBox")) == c.box; })) << box;
    // The two polls, and the session tabs' width pass once the lists are laid out.
    EXPECT_EQ(page.ok("delays"), "[30,1000,1000]");
  }
  // At least the work area: maximised a millisecond later (a window manager's to carry out).
  MainWindow m = ready_window();
  m.size = {0, 0, 1920, 1080};
  Page page(&m);
  EXPECT_EQ(page.ok("delays"), "[30,1000,1000,1]");
}

TEST(IndexPageTest, BannersByCondition) {
  struct Case {
    std::string name;
    std::function<void(MainWindow&)> set;
    std::string banners;
  };
  const std::vector<Case> cases = {
      {"none", [](MainWindow&) {}, "[]"},
      {"update",
       [](MainWindow& m) {
         m.texts["get_software_update_url"] = "https://example.org/new";
         m.texts["get_new_version"] = "9.9";
       },
       R"(["StatusThere is a newer version of Pelvantor (9.9) available.Click to download"])"},
      {"update, custom client",
       [](MainWindow& m) {
         m.texts["get_software_update_url"] = "https://example.org/new";
         m.flags["is_custom_client"] = true;
       },
       "[\"StatusThere is a newer version of Pelvantor () available.Enable \\\"Auto update\\\" or "
       "contact your administrator for the latest version.\"]"},
      {"update, no installation",
       [](MainWindow& m) {
         m.texts["get_software_update_url"] = "https://example.org/new";
         m.flags["is_disable_installation"] = true;
       },
       "[]"},
      {"screen", [](MainWindow& m) { m.flags["is_can_screen_recording"] = false; },
       R"(["Permissionsconfig_screenConfigureHelp"])"},
      {"trust", [](MainWindow& m) { m.flags["is_process_trusted"] = false; },
       R"(["Permissionsconfig_accConfigureHelp"])"},
      {"daemon",
       [](MainWindow& m) {
         m.flags["is_installed"] = true;
         m.flags["is_installed_daemon"] = false;
       },
       R"(["install_daemon_tipInstall"])"},
      {"error and wayland",
       [](MainWindow& m) {
         m.texts["get_error"] = "e";
         m.flags["current_is_wayland"] = true;
       },
       R"(["e"])"},
      {"wayland session", [](MainWindow& m) { m.flags["current_is_wayland"] = true; },
       R"(["Warningwayland_experiment_tipHelp"])"},
      {"wayland login", [](MainWindow& m) { m.flags["is_login_wayland"] = true; },
       R"(["WarningLogin screen using Wayland is not supportedHelp"])"},
  };
  for (const Case& c : cases) {
    MainWindow m = ready_window();
    c.set(m);
    Page page(&m);
    page.poll();
    EXPECT_EQ(page.ok("bannerTexts"), c.banners) << c.name;
  }
}

TEST(IndexPageTest, IncomingOnlyHasNoRightPaneAndOutgoingOnlyNoPasswordPanel) {
  {
    MainWindow m = ready_window();
    m.flags["is_incoming_only"] = true;
    Page page(&m);
    page.poll();
    EXPECT_EQ(page.ok("q", R"(["#remote_id"])"), "null");
    EXPECT_EQ(page.ok("status"), R"x(["rgb(50, 190, 166)","Ready"])x");
    EXPECT_EQ(page.ok("get_msgbox_width"), "180");
    EXPECT_NE(page.ok("q", R"([".left-pane #connect-status"])"), "null");
  }
  {
    MainWindow m = ready_window();
    m.flags["is_outgoing_only"] = true;
    Page page(&m);
    EXPECT_EQ(page.ok("q", R"(["#password-area"])"), "null");
    EXPECT_EQ(page.ok("q", R"(["#connect-status"])"), "null");
    EXPECT_NE(page.ok("q", R"(["#open-settings"])"), "null");
    EXPECT_EQ(page.ok("text", R"([".tip"])"), R"("outgoing_only_desk_tip")");
  }
}

// The page as painted on the screen, with option "allow-darktheme" as given: once it shows more
// than the desktop's black and the empty window's grey (text, banner and buttons).
std::string painted_page(const std::string& theme, const std::string& path) {
  MainWindow m = ready_window();
  m.texts["get_software_update_url"] = "https://example.org/new";
  m.texts["get_new_version"] = "9.9";
  m.options["allow-darktheme"] = theme;
  Page page(&m);
  page.poll();
  EXPECT_EQ(page.ok("bg"), theme == "Y" ? R"x(["darktheme","rgb(37, 37, 37)"])x"
                                        : R"x(["","rgb(255, 255, 255)"])x");
  return painted_screen(path, 20);
}

TEST(IndexPageTest, EveryControlHasAName) {
  MainWindow m = ready_window();
  m.texts["get_software_update_url"] = "https://example.org/new";
  m.flags["is_custom_client"] = true;
  m.flags["current_is_wayland"] = true;
  Page page(&m);
  page.poll();
  page.ok("menu");
  EXPECT_EQ(page.ok("names"), "[]");
}

TEST(IndexPageTest, LightAndDarkPaintDifferently) {
  expect_themes_paint_differently("index", painted_page);
}

// Reads every accessible object that each application on the bus exports (the window's own and
// the engine's web process, whose objects hang below the window's) and prints "role|name" per
// object, the role as its AT-SPI number.
constexpr const char* kWalker = R"py(
import re, subprocess, sys
bus = sys.argv[1]
def run(*args):
    return subprocess.run(['gdbus'] + list(args) + ['--address', bus], capture_output=True, text=True,
                          timeout=10).stdout
def call(dest, path, method, *args):
    return run('call', '--dest', dest, '--object-path', path, '--method', method, *args)
names = re.findall(r"'(:[0-9.]+)'", call('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                         'org.freedesktop.DBus.ListNames'))
for n in names:
    tree = run('introspect', '--dest', n, '--object-path', '/', '--recurse')
    for path in re.findall(r'node (/org/a11y/(?:atspi|webkit)/accessible/\S+)', tree):
        role = re.findall(r"\(uint32 (\d+),\)", call(n, path, 'org.a11y.atspi.Accessible.GetRole'))
        name = re.findall(r"<'(.*)'>", call(n, path, 'org.freedesktop.DBus.Properties.Get',
                                           'org.a11y.atspi.Accessible', 'Name'))
        print((role[0] if role else '?') + '|' + (name[0] if name else ''), flush=True)
)py";

TEST(IndexPageTest, AScreenReaderFindsTheControlsNamed) {
  const std::string bus = AccessibilityBus::address();
  if (bus.empty()) GTEST_SKIP() << "no accessibility bus";
  MainWindow m = ready_window();
  Page page(&m);
  page.poll();
  const std::string script = testing::TempDir() + "/walk.py";
  std::ofstream(script) << kWalker;
  // The walk asks this process's GTK loop for answers: it runs beside the loop.
  // AT-SPI's roles: 43 push button, 79 entry.
  const std::vector<std::string> wanted = {"\n79|Enter Remote ID\n", "\n43|Connect\n",
                                           "\n43|Transfer file\n",   "|One-time Password\n",
                                           "|Change Password\n",     "|Refresh random password\n"};
  std::string tree;
  EXPECT_TRUE(pump_until([&] {
    std::string out;
    std::atomic<bool> done{false};
    std::thread walker([&] {
      FILE* f = popen(("python3 " + script + " '" + bus + "' 2>/dev/null").c_str(), "r");
      char buf[4096];
      size_t n;
      while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      if (f) pclose(f);
      done = true;
    });
    pump_until([&] { return done.load(); });
    walker.join();
    tree = "\n" + out;
    for (const std::string& w : wanted)
      if (tree.find(w) == std::string::npos) return false;
    return true;
  })) << tree;
}

}  // namespace
}  // namespace libquorvane::ui

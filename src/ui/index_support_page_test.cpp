// ctest-label: integration
// The main window's support mode in the real engine: the main page composed as the program
// composes it, with the built-in option "internal-support-client" set and a window handler that
// answers from a state the test sets and records what the page ordered. The page's timers and
// its clock are fake from its first line, so the polls run, and time passes, when a test says:
// the texts by the host's state, the service, portal and consent flows with their time limits,
// the password dialog, the menu's support entries and the light and dark pictures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"
#include "src/ui/window_start.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui {
namespace {

using nlohmann::json;

const qv_engine_api* g_api = nullptr;

[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

// A clock the test moves, installed before the page's own script (with timers the test runs by
// hand, kPageFakeTimers).
constexpr const char* kFakeClock = R"(<script>
var fakeNow = 1700000000000;
Date.now = function () { return fakeNow; };
</script>)";

constexpr const char* kProbes = R"(<script>
// Calls page function `name` with the other arguments, for functions whose answer is no value.
function run(name) { window[name].apply(null, Array.from(arguments).slice(1)); return true; }
function advance(ms) { fakeNow += ms; return true; }
// Runs the timers due now, a few rounds (a box's content arrives a round after the box).
function settle() { for (var i = 0; i < 3; ++i) runTimers(); return true; }
function pending(ms) { return timers.some(function (t) { return !t.ran && !t.cancelled && t.ms == ms; }); }
function click(s) { q(s).click(); settle(); return true; }
function text(s) { var e = q(s); return e ? (e.tagName == 'INPUT' ? e.value : e.textContent) : null; }
function attr(s, a) { var e = q(s); return e ? e.getAttribute(a) : null; }
function view_() {
  var mode = q('#internal-mode');
  var status = q('#internal-status');
  return {id: text('#internal-id'), mode: mode.textContent, mode_spinner: !!mode.querySelector('.internal-spinner'),
          mode_tip: mode.title, password_chip: attr('#internal-password-chip', 'title'),
          sessions: text('#internal-sessions'), end: !!q('#end-sessions'),
          update: text('.internal-update'), update_tip: attr('#internal-update', 'title'),
          status: status.textContent, status_state: status.className.split(' ').pop(),
          notices: Array.from(document.querySelectorAll('.internal-notice')).map(function (n) {
            var b = n.querySelector('button');
            return [n.id, n.querySelector('.internal-notice-text').textContent, b ? b.id : '', b ? b.textContent : ''];
          })};
}
function box() {
  var b = document.querySelector('#msgbox .box');
  if (!b) return null;
  var ok = Array.from(b.querySelectorAll('.buttons button')).filter(function (x) { return x.textContent == 'OK'; })[0];
  return {title: b.querySelector('.caption').textContent, text: b.querySelector('.content').textContent,
          error: b.querySelector('#error').textContent, ok: ok ? !ok.disabled : null,
          cancel: Array.from(b.querySelectorAll('.buttons button')).some(function (x) { return x.textContent == 'Cancel'; }),
          spinner: !!b.querySelector('.internal-spinner')};
}
function fill(name, value) { typeInBox(name, value); settle(); return box(); }
function press(label) { boxButton(label).click(); settle(); return box(); }
function menuEntries() {
  return internalMenuEntries().map(function (e) { return [e[0], e[1], e[2], e[3]]; });
}
function menuClick(id) {
  internalMenuEntries().filter(function (e) { return e[0] == id; })[0][4]();
  settle();
  return box();
}
function names(root) {
  return Array.from(document.querySelectorAll(root + ' input, ' + root + ' button, ' + root + ' [role="button"], ' +
                                              root + ' [role="link"]'))
      .filter(function (e) { return !(e.getAttribute('aria-label') || '').trim(); })
      .map(function (e) { return e.outerHTML.substring(0, 80); });
}
function dark(on) { document.documentElement.classList.toggle('darktheme', on); return true; }
function resize(w, h) { view.move(100, 100, w, h); return true; }
function size() { return [window.innerWidth, window.innerHeight]; }
function idLook() {
  return [document.body.classList.contains('internal-compact'), getComputedStyle(q('#internal-id')).fontSize];
}
</script>)";

std::string support_page() {
  return compose_test_page(PELVANTOR_UI_DIR, std::string(kPageFakeTimers) + kFakeClock, kProbes);
}

// What the main window's handler answers, as the test sets it, and what the page ordered.
struct MainWindow {
  std::map<std::string, bool> flags;
  std::map<std::string, std::string> texts, options;
  int status = 1;
  bool key_confirmed = true;
  int sessions = 0;
  std::vector<std::string> calls;
};

std::vector<Method> methods(MainWindow* m) {
  const qv_engine_api* api = g_api;
  std::vector<Method> out;
  add_main_window_state_methods(api, out, &m->flags, &m->texts);
  add_flag_methods(api, out, &m->flags,
                   {"needs_internal_service_upgrade", "is_internal_service_installed",
                    "is_internal_host_blocked", "is_internal_cursor_highlight"});
  add_granted_permissions(api, out);
  add_text_methods(
      api, out, &m->texts,
      {"get_internal_version", "get_internal_update_status", "get_internal_update_version",
       "get_internal_service_result", "get_internal_service_state", "get_internal_host_status",
       "get_internal_portal_consent", "get_internal_portal_consent_result",
       "get_internal_portal_setup", "get_internal_portal_setup_result"});
  // Read once: the update error and the restart's answer.
  for (const char* name : {"take_internal_update_error", "restart_internal_service_ui"}) {
    out.push_back({name, {}, [m, api, n = std::string(name)](const std::vector<Arg>&) {
                     if (n == "restart_internal_service_ui") m->calls.push_back(n);
                     return Value::text(api, std::exchange(m->texts[n], ""));
                   }});
  }
  // What changes something is recorded.
  add_recorded_methods(out, &m->calls,
                       {{"check_internal_update", {}},
                        {"start_internal_update", {}},
                        {"install_internal_service", {ArgKind::kBool}},
                        {"upgrade_internal_service", {}},
                        {"uninstall_internal_service", {}},
                        {"end_internal_sessions", {}},
                        {"start_internal_portal_consent", {}},
                        {"revoke_internal_portal_consent", {}},
                        {"start_internal_portal_setup", {}},
                        {"run_internal_elevated", {}},
                        {"set_internal_cursor_highlight", {ArgKind::kBool}},
                        {"show_internal_terminal", {}}});
  add_main_window_changes(out, &m->calls);
  out.push_back({"set_internal_password", {ArgKind::kString}, [m, api](const std::vector<Arg>& a) {
                   m->calls.push_back(call_line("set_internal_password", a));
                   return Value::boolean(api, !m->flags["password_store_fails"]);
                 }});
  out.push_back({"get_internal_session_count", {}, [m, api](const std::vector<Arg>&) {
                   return Value::i32(api, m->sessions);
                 }});
  out.push_back({"t", {ArgKind::kString}, [api](const std::vector<Arg>& a) {
                   return Value::text(api, std::get<std::string>(a[0]));
                 }});
  add_option_methods(api, out, &m->options, &m->calls);
  // The session lists' questions at load: no local options and no peers.
  out.push_back({"get_local_option", {ArgKind::kString}, [api](const std::vector<Arg>&) {
                   return Value::text(api, "");
                 }});
  add_empty_session_lists(api, out);
  out.push_back({"get_builtin_option", {ArgKind::kString}, [api](const std::vector<Arg>& a) {
                   return Value::text(
                       api, std::get<std::string>(a[0]) == "internal-support-client" ? "Y" : "");
                 }});
  out.push_back({"is_option_fixed", {ArgKind::kString}, [api](const std::vector<Arg>&) {
                   return Value::boolean(api, false);
                 }});
  out.push_back({"get_connect_status", {}, [m, api](const std::vector<Arg>&) {
                   return connect_status_value(api, m->status, m->key_confirmed,
                                               m->texts["get_id"]);
                 }});
  add_still_window_methods(api, out);
  out.push_back({"check_mouse_time", {}, [](const std::vector<Arg>&) { return Value(); }});
  return out;
}

struct Page : TestPage {
  explicit Page(MainWindow* m) : TestPage(g_api, methods(m), support_page()) {
    ok("q", {"body"});  // loaded: the page's start has run
  }

  // Page function `fn`'s answer to `args` (JSON), parsed.
  json ok(const std::string& fn, const std::vector<json>& args = {}) {
    const std::string s = call(fn, json(args).dump());
    const json answer = json::parse(s, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << fn << " " << s;
    return answer.is_object() && answer.contains("ok") ? answer["ok"] : json();
  }
  json view() { return ok("view_"); }
  // One cycle of the status poll (the page's polls are each one timer deep).
  void poll() { ok("runTimers"); }
  void advance(long ms) { ok("advance", {ms}); }
  // What the page shows after `ms` and one cycle of the status poll.
  json after(long ms) {
    advance(ms);
    poll();
    return view();
  }
};

MainWindow support_window() {
  MainWindow m;
  m.texts["get_id"] = "123456789";
  m.texts["get_app_name"] = "Pelvantor";
  m.texts["get_internal_version"] = "1.12.2";
  m.texts["is_remote_modify_enabled_by_control_permissions"] = "true";
  return m;
}

std::vector<std::string> take(MainWindow& m) { return std::exchange(m.calls, {}); }

TEST(IndexSupportPageTest, StartsTheUpdateCheckAndAppliesTheStoredCursorHighlight) {
  MainWindow m = support_window();
  m.flags["is_internal_cursor_highlight"] = true;
  Page page(&m);
  const json v = page.view();
  EXPECT_EQ(v["id"], "123 456 789");
  EXPECT_EQ(v["update"], "Version 1.12.2");
  EXPECT_EQ(take(m), (std::vector<std::string>{"check_internal_update",
                                               "set_internal_cursor_highlight true"}));
  // The normal layout is not there: no connect box, no password panel.
  EXPECT_TRUE(page.ok("q", {"#remote_id"}).is_null());
  EXPECT_TRUE(page.ok("q", {"#password-area"}).is_null());
  EXPECT_FALSE(page.ok("q", {"#overlay"}).is_null());
  // Spinners turn on a 40 ms timer; the status poll runs each second.
  EXPECT_TRUE(page.ok("pending", {40}));
  EXPECT_TRUE(page.ok("pending", {1000}));
}

TEST(IndexSupportPageTest, ModeTextsByHostState) {
  struct Case {
    std::string status;
    bool blocked;
    std::string mode, tip;
    bool spinner, lock;
  };
  const std::string standalone =
      "Das gestartete Pelvantorsprogramm stellt die Verbindung selbst bereit.";
  const std::string served =
      "Der Systemdienst stellt die Pelvantor bereit. Dieses Fenster ist die Bedienoberfläche.";
  const std::vector<Case> cases = {
      {"", false, "Die Betriebsart wird geprüft.", standalone, true, false},
      {"", true, "Die Pelvantor läuft bereits in einer anderen Sitzung.", standalone, false, false},
      {R"({"service":false})", false, "Die Pelvantor läuft eigenständig.", standalone, false,
       false},
      {R"({"service":true,"version":"1.12.2","password":true})", false,
       "Die Pelvantor läuft im Dienstmodus mit Version 1.12.2.", served, false, true},
      {R"({"service":true})", false,
       "Die Pelvantor läuft im Dienstmodus mit einer älteren Version.", served, false, false},
      // Not JSON: as if there were no status (the poll goes on).
      {"{service", false, "Die Betriebsart wird geprüft.", standalone, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    MainWindow m = support_window();
    Page page(&m);
    m.texts["get_internal_host_status"] = c.status;
    m.flags["is_internal_host_blocked"] = c.blocked;
    page.poll();
    const json v = page.view();
    EXPECT_EQ(v["mode"], c.mode);
    EXPECT_EQ(v["mode_tip"], c.tip);
    EXPECT_EQ(v["mode_spinner"], c.spinner);
    EXPECT_EQ(!v["password_chip"].is_null(), c.lock);
    if (c.lock) {
      EXPECT_EQ(v["password_chip"],
                "Ein permanentes Passwort ist festgelegt. Neue Verbindungen benötigen das "
                "Passwort.");
    }
    // The poll chain lives on.
    EXPECT_TRUE(page.ok("pending", {1000}));
  }
}

TEST(IndexSupportPageTest, TheWaitForAHostStatusEndsAtSixtySecondsAndRestartsWhenItEmpties) {
  MainWindow m = support_window();
  Page page(&m);
  EXPECT_EQ(page.after(59999)["mode"], "Die Betriebsart wird geprüft.");
  json v = page.after(1);
  EXPECT_EQ(v["mode"], "Die Betriebsart ist unbekannt.");
  EXPECT_FALSE(v["mode_spinner"]);
  // A status arrives, then the handler empties it again: another 60 s of waiting.
  m.texts["get_internal_host_status"] = R"({"service":false})";
  EXPECT_EQ(page.after(0)["mode"], "Die Pelvantor läuft eigenständig.");
  m.texts["get_internal_host_status"] = "";
  EXPECT_EQ(page.after(1000)["mode"], "Die Betriebsart wird geprüft.");
  EXPECT_EQ(page.after(59999)["mode"], "Die Betriebsart wird geprüft.");
  EXPECT_EQ(page.after(1)["mode"], "Die Betriebsart ist unbekannt.");
}

TEST(IndexSupportPageTest, StatusLineByState) {
  const std::string unreachable =
      "Der Kennungsserver antwortet nicht oder bestätigt die Rechnerkennung nicht. Bitte prüfen "
      "Sie die Netzwerkverbindung und die Serverfreigabe.";
  MainWindow m = support_window();
  m.status = 0;
  Page page(&m);
  page.poll();
  json v = page.view();
  EXPECT_EQ(v["status"], "Die Verbindung zum internen Server wird hergestellt.");
  EXPECT_EQ(v["status_state"], "pending");
  v = page.after(60000);
  EXPECT_EQ(v["status"], unreachable);
  EXPECT_EQ(v["status_state"], "error");
  // Registered, but the key not yet confirmed: still the error.
  m.status = 1;
  m.key_confirmed = false;
  EXPECT_EQ(page.after(0)["status"], unreachable);
  m.key_confirmed = true;
  page.poll();
  v = page.view();
  EXPECT_EQ(v["status"], "Das System ist für die Pelvantor bereit.");
  EXPECT_EQ(v["status_state"], "ready");
  // The registration lost: the 60 s of connecting start again.
  m.status = 0;
  EXPECT_EQ(page.after(1000)["status"], "Die Verbindung zum internen Server wird hergestellt.");
  EXPECT_EQ(page.after(59999)["status"], "Die Verbindung zum internen Server wird hergestellt.");
  EXPECT_EQ(page.after(1)["status"], unreachable);
  // An error text comes before, a stopped service before that; its link starts the service.
  m.texts["get_error"] = "<b>kein Netz</b>";
  EXPECT_EQ(page.after(0)["status"], "<b>kein Netz</b>");
  m.options["stop-service"] = "Y";
  page.poll();
  v = page.view();
  EXPECT_EQ(v["status"], "Der Pelvantorsdienst ist angehalten.Starten Sie den Dienst.");
  EXPECT_EQ(v["status_state"], "error");
  take(m);
  page.ok("click", {"#internal-status .link"});
  EXPECT_EQ(take(m), (std::vector<std::string>{"set_option stop-service "}));
}

TEST(IndexSupportPageTest, SessionsAndTheirEndAreRefusedWhileAnotherSessionIsServed) {
  MainWindow m = support_window();
  Page page(&m);
  EXPECT_EQ(page.view()["sessions"], "Es läuft keine Pelvantor.");
  EXPECT_FALSE(page.view()["end"]);
  m.sessions = 2;
  page.poll();
  json v = page.view();
  EXPECT_EQ(v["sessions"], "Eine Pelvantor läuft.Pelvantor beenden");
  EXPECT_TRUE(v["end"]);
  take(m);
  page.ok("click", {"#end-sessions"});
  EXPECT_EQ(take(m), (std::vector<std::string>{"end_internal_sessions"}));
  // Another session served: the notice with its button, and changes are refused with a box.
  m.texts["get_internal_host_status"] = R"({"service":true,"other_session":true})";
  page.poll();
  v = page.view();
  ASSERT_EQ(v["notices"].size(), 1u);
  EXPECT_EQ(v["notices"][0],
            json({"internal-other-session",
                  "Die Pelvantor bedient gerade eine andere Windows-Sitzung. Dieses Fenster zeigt "
                  "deshalb nur ihren Status an. Für Änderungen starten Sie es mit "
                  "Administratorrechten neu.",
                  "run-elevated", "Als Administrator ausführen"}));
  page.ok("click", {"#end-sessions"});
  const json b = page.ok("box");
  EXPECT_EQ(b["title"], "Pelvantor beenden");
  EXPECT_EQ(b["text"],
            "Die Pelvantor bedient gerade eine andere Windows-Sitzung. Dieses Fenster kann sie "
            "deshalb nur anzeigen und nicht ändern. Starten Sie es dafür mit „Als Administrator "
            "ausführen“ neu.");
  page.ok("click", {"#run-elevated"});
  EXPECT_EQ(take(m), (std::vector<std::string>{"run_internal_elevated"}));
}

TEST(IndexSupportPageTest, UpdateButtonAsksOnlyWhileSessionsRun) {
  MainWindow m = support_window();
  Page page(&m);
  m.texts["get_internal_update_version"] = "1.13.0";
  page.poll();
  json v = page.view();
  EXPECT_EQ(v["update"], "Update 1.12.2 → 1.13.0");
  EXPECT_EQ(v["update_tip"],
            "Lädt Version 1.13.0 von pelvantor.org, aktualisiert auch einen installierten Dienst "
            "und startet die Pelvantor neu.");
  take(m);
  page.ok("click", {"#internal-update"});
  EXPECT_EQ(take(m), (std::vector<std::string>{"start_internal_update"}));
  EXPECT_TRUE(page.ok("box").is_null());
  m.sessions = 1;
  page.poll();
  page.ok("click", {"#internal-update"});
  json b = page.ok("box");
  EXPECT_EQ(b["title"], "Update auf Version 1.13.0");
  EXPECT_EQ(b["text"],
            "Die Pelvantor lädt die neue Version und aktualisiert auch einen installierten "
            "Systemdienst. Linux kann dafür nach dem Administratorpasswort fragen. Die laufende "
            "Pelvantor wird kurz getrennt. Danach kann sie mit derselben Rechnerkennung wieder "
            "aufgebaut werden.");
  EXPECT_TRUE(take(m).empty());
  page.ok("press", {"OK"});
  EXPECT_EQ(take(m), (std::vector<std::string>{"start_internal_update"}));
  // While it runs: its status with a spinner; installing the service is refused silently.
  m.texts["get_internal_update_status"] = "Lade 40 %";
  EXPECT_EQ(page.after(0)["update"], "Lade 40 %");
  EXPECT_TRUE(page.ok("q", {".internal-update .internal-spinner"}).is_object());
  EXPECT_TRUE(page.ok("menuClick", {"internal-install-service"}).is_null());
  page.ok("run", {"changeInternalService", "update"});
  EXPECT_TRUE(page.ok("box").is_null());
  EXPECT_TRUE(take(m).empty());
  // Its error, once.
  m.texts["take_internal_update_error"] = "Download fehlgeschlagen";
  page.poll();
  page.ok("settle");
  b = page.ok("box");
  EXPECT_EQ(b["title"], "Update");
  EXPECT_EQ(b["text"], "Download fehlgeschlagen");
}

TEST(IndexSupportPageTest, ServiceInstallationQuestionsAndItsNinetySecondLimit) {
  const std::string tail =
      " Eine laufende Pelvantor wird dabei getrennt. Das Hauptfenster wird anschließend neu "
      "gestartet. Die Rechnerkennung der internen Pelvantor bleibt erhalten. Linux fragt dafür "
      "nach dem Administratorpasswort.";
  struct Case {
    std::string state;
    bool installed;
    std::string question, call;
  };
  const std::vector<Case> cases = {
      {"", false,
       "Möchten Sie die Pelvantor als Systemdienst installieren und starten? Die Programmdateien "
       "werden dafür nach „/opt/pelvantor“ kopiert. Der Dienst startet künftig automatisch mit "
       "dem Rechner und ermöglicht Pelvantor auch ohne geöffnetes Hauptfenster und am "
       "Anmeldebildschirm.",
       "install_internal_service false"},
      {"classic", false,
       "Auf diesem Rechner ist bereits ein klassischer Quorvane-Dienst installiert. Möchten Sie "
       "ihn durch den internen Pelvantorsdienst ersetzen? Mit OK stimmen Sie dem Austausch zu. "
       "Mit Abbrechen bleibt der bisherige Dienst erhalten.",
       "install_internal_service true"},
      {"internal", true,
       "Der interne Pelvantorsdienst ist bereits installiert. Möchten Sie seine Programmdateien "
       "mit dieser Version aktualisieren und den Dienst neu starten?",
       "install_internal_service false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    MainWindow m = support_window();
    m.texts["get_internal_service_state"] = c.state;
    m.flags["is_internal_service_installed"] = c.installed;
    m.texts["get_internal_service_result"] = "pending";
    Page page(&m);
    take(m);
    json b = page.ok("menuClick", {"internal-install-service"});
    EXPECT_EQ(b["title"], "Als Dienst installieren");
    EXPECT_EQ(b["text"], c.question + tail);
    b = page.ok("press", {"OK"});
    EXPECT_EQ(take(m), (std::vector<std::string>{c.call}));
    EXPECT_EQ(b["text"], "Der Dienst wird installiert und gestartet.");
    EXPECT_TRUE(b["spinner"]);
    EXPECT_TRUE(b["ok"].is_null());
    EXPECT_FALSE(b["cancel"]);
    // Polled every 200 ms up to 90 s.
    EXPECT_TRUE(page.ok("pending", {200}));
    page.advance(89999);
    page.ok("settle");
    EXPECT_TRUE(page.ok("pending", {200}));
    EXPECT_EQ(page.ok("box")["text"], "Der Dienst wird installiert und gestartet.");
    page.advance(1);
    page.ok("settle");
    EXPECT_FALSE(page.ok("pending", {200}));
    b = page.ok("box");
    EXPECT_EQ(b["title"], "Als Dienst installieren");
    EXPECT_EQ(b["text"],
              "Der Dienstvorgang dauert länger als erwartet. Bitte prüfen Sie die Abfrage des "
              "Administratorpassworts und den Dienststatus.");
  }
  // The state check's error stops before any question.
  MainWindow m = support_window();
  m.texts["get_internal_service_state"] = "error: kein pkexec";
  Page page(&m);
  json b = page.ok("menuClick", {"internal-install-service"});
  EXPECT_EQ(b["title"], "Als Dienst installieren");
  EXPECT_EQ(b["text"], "kein pkexec");
  EXPECT_EQ(take(m), (std::vector<std::string>{"check_internal_update"}));
}

TEST(IndexSupportPageTest, ServiceResultsRestartTheWindow) {
  // A finished installation asks before the restart; a removal restarts at once; a failed
  // restart shows its text; another result is shown as it is.
  MainWindow m = support_window();
  m.texts["get_internal_service_result"] = "pending";
  m.flags["is_internal_service_installed"] = true;
  Page page(&m);
  take(m);
  page.ok("run", {"startInternalService", "install", false});
  m.texts["get_internal_service_result"] = "ready";
  page.ok("settle");
  json b = page.ok("box");
  EXPECT_EQ(b["text"],
            "Der Dienst wurde erfolgreich eingerichtet. Bestätigen Sie mit OK, um das "
            "Hauptfenster mit der installierten Version neu zu starten.");
  EXPECT_FALSE(b["cancel"]);
  m.texts["restart_internal_service_ui"] = "Neustart verweigert";
  b = page.ok("press", {"OK"});
  EXPECT_EQ(b["title"], "Pelvantor");
  EXPECT_EQ(b["text"], "Neustart verweigert");
  EXPECT_EQ(take(m), (std::vector<std::string>{"install_internal_service false",
                                               "restart_internal_service_ui"}));

  b = page.ok("menuClick", {"internal-uninstall-service"});
  EXPECT_EQ(b["title"], "Dienst deinstallieren");
  EXPECT_EQ(b["text"],
            "Möchten Sie den Pelvantorsdienst beenden und deinstallieren? Das Hauptfenster "
            "startet danach automatisch neu und stellt die Pelvantor selbst bereit. Beim "
            "Schließen des Programms endet dann die Erreichbarkeit. Eine laufende Pelvantor wird "
            "getrennt. Linux fragt dafür nach dem Administratorpasswort.");
  m.texts["get_internal_service_result"] = "ready";
  EXPECT_TRUE(page.ok("press", {"OK"}).is_null());
  EXPECT_EQ(take(m), (std::vector<std::string>{"uninstall_internal_service",
                                               "restart_internal_service_ui"}));

  m.flags["needs_internal_service_upgrade"] = true;
  page.poll();
  const json v = page.view();
  ASSERT_EQ(v["notices"].size(), 1u);
  EXPECT_EQ(v["notices"][0],
            json({"internal-service-upgrade",
                  "Der installierte Dienst verwendet noch eine ältere Programmversion. "
                  "Aktualisieren Sie den Dienst.",
                  "internal-upgrade-service", "Installierten Dienst aktualisieren"}));
  page.ok("click", {"#internal-upgrade-service"});
  b = page.ok("box");
  EXPECT_EQ(b["title"], "Dienst aktualisieren");
  EXPECT_EQ(b["text"],
            "Möchten Sie den installierten Pelvantorsdienst mit dieser Programmversion "
            "aktualisieren? Seine Rechnerkennung und seine Einstellungen bleiben erhalten. Eine "
            "laufende Pelvantor wird dabei getrennt. Linux fragt dafür nach dem "
            "Administratorpasswort.");
  m.texts["get_internal_service_result"] = "Dienst nicht gefunden";
  b = page.ok("press", {"OK"});
  EXPECT_EQ(b["title"], "Dienst aktualisieren");
  EXPECT_EQ(b["text"], "Dienst nicht gefunden");
  EXPECT_EQ(take(m), (std::vector<std::string>{"upgrade_internal_service"}));
}

TEST(IndexSupportPageTest, PortalTextsByFinding) {
  const std::string x11 = "Alternativ können Sie sich mit einer X11-Sitzung anmelden.";
  const std::string service =
      "Alternativ können Sie die Pelvantor als Systemdienst installieren. Dann genügt die "
      "vorhandene Bildschirmfreigabe des Desktop-Portals.";
  struct Case {
    json finding;
    std::string text, button;
  };
  const std::vector<Case> cases = {
      {{{"missing", ""},
        {"plugin", true},
        {"packages", json::array({"gstreamer1.0-pipewire"})},
        {"manager", "apt"}},
       "Der Bildschirm dieses Rechners kann noch nicht übertragen werden. Es fehlt das "
       "GStreamer-Plugin für PipeWire, über das die Pelvantor das Bild des Desktop-Portals "
       "empfängt.",
       "Bildschirmfreigabe einrichten"},
      {{{"missing", "RemoteDesktop"},
        {"packages", json::array({"a", "b"})},
        {"manager", "dnf"},
        {"desktop", "ubuntu:GNOME"}},
       "Der Bildschirm dieses Rechners kann noch nicht ferngesteuert werden. Das Desktop-Portal "
       "von GNOME bietet die Fernsteuerung nicht an.",
       "Fernsteuerung einrichten"},
      {{{"missing", "ScreenCast"}, {"plugin", true}, {"packages", json::array({"a", "b", "c"})}},
       "Der Bildschirm dieses Rechners kann noch nicht übertragen werden. Das Desktop-Portal "
       "bietet die Bildschirmfreigabe nicht an. Außerdem fehlt das GStreamer-Plugin für "
       "PipeWire. Installieren oder aktualisieren Sie bitte die Pakete „a“, „b“ und „c“ von "
       "Hand und melden Sie sich danach einmal ab und wieder an. Installieren Sie außerdem das "
       "GStreamer-Plugin für PipeWire.",
       ""},
      {{{"missing", "RemoteDesktop"}, {"packages", json::array()}, {"desktop", "KDE"}},
       "Der Bildschirm dieses Rechners kann noch nicht ferngesteuert werden. Das Desktop-Portal "
       "von KDE bietet die Fernsteuerung nicht an. Für diese Arbeitsumgebung kennt die "
       "Pelvantor kein passendes Paket. " +
           service,
       ""},
      {{{"missing", "RemoteDesktop"}, {"service", true}},
       "Der Bildschirm dieses Rechners kann noch nicht ferngesteuert werden. Das Desktop-Portal "
       "bietet die Fernsteuerung nicht an. Für diese Arbeitsumgebung kennt die Pelvantor kein "
       "passendes Paket. " +
           x11,
       ""},
      {{{"missing", ""}, {"plugin", true}},
       "Der Bildschirm dieses Rechners kann noch nicht übertragen werden. Es fehlt das "
       "GStreamer-Plugin für PipeWire, über das die Pelvantor das Bild des Desktop-Portals "
       "empfängt. Installieren Sie es bitte über die Paketverwaltung Ihrer Distribution.",
       ""},
      {{{"missing", "RemoteDesktop"},
        {"updated", true},
        {"packages", json::array({"a"})},
        {"manager", "apt"}},
       "Die Pakete des Desktop-Portals wurden aktualisiert. Melden Sie sich einmal ab und wieder "
       "an, damit die Fernsteuerung verfügbar wird.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding.dump());
    MainWindow m = support_window();
    // A consent state is shown only without a portal finding.
    m.texts["get_internal_portal_consent"] = R"({"granted":false})";
    m.texts["get_internal_portal_setup"] = c.finding.dump();
    Page page(&m);
    const json v = page.view();
    ASSERT_EQ(v["notices"].size(), 1u);
    EXPECT_EQ(v["notices"][0][0], "internal-portal");
    EXPECT_EQ(v["notices"][0][1], c.text);
    EXPECT_EQ(v["notices"][0][3], c.button);
  }
  MainWindow m = support_window();
  Page page(&m);
  EXPECT_EQ(page.ok("internalPackageList", {json::array({"a"})}), "„a“");
  EXPECT_EQ(page.ok("internalPackageList", {json::array({"a", "b"})}), "„a“ und „b“");
  EXPECT_EQ(page.ok("internalPackageList", {json::array({"a", "b", "c"})}), "„a“, „b“ und „c“");
}

TEST(IndexSupportPageTest, PortalSetupTakesItsTextsFirstAndWaitsFifteenMinutes) {
  // The GStreamer plugin alone, one package: the finding may be gone when the result comes.
  MainWindow m = support_window();
  m.texts["get_internal_portal_setup"] =
      R"({"missing":"","plugin":true,"packages":["gstreamer1.0-pipewire"],"manager":"apt"})";
  m.texts["get_internal_portal_setup_result"] = "pending";
  Page page(&m);
  take(m);
  page.ok("click", {"#internal-portal-setup"});
  json b = page.ok("box");
  EXPECT_EQ(b["title"], "Fernsteuerung einrichten");
  EXPECT_EQ(b["text"],
            "Die Pelvantor installiert dafür mit „apt“ das Paket „gstreamer1.0-pipewire“. Linux "
            "fragt dafür nach dem Administratorpasswort.");
  b = page.ok("press", {"OK"});
  EXPECT_EQ(take(m), (std::vector<std::string>{"start_internal_portal_setup"}));
  EXPECT_EQ(b["text"], "Das Paket wird installiert. Das kann einige Minuten dauern.");
  m.texts["get_internal_portal_setup"] = "";
  page.poll();
  page.advance(899999);
  page.ok("settle");
  EXPECT_TRUE(page.ok("pending", {500}));
  m.texts["get_internal_portal_setup_result"] = "unchanged";
  page.ok("settle");
  b = page.ok("box");
  EXPECT_EQ(b["title"], "Fernsteuerung einrichten");
  EXPECT_EQ(b["text"],
            "Das Paket „gstreamer1.0-pipewire“ ist bereits installiert, GStreamer findet das "
            "Plugin aber nicht. Starten Sie die Pelvantor bitte neu.");

  // Remote control missing, two packages, no service: the question offers the service; the
  // limit ends the wait.
  MainWindow r = support_window();
  r.texts["get_internal_portal_setup"] =
      R"({"missing":"RemoteDesktop","packages":["a","b"],"manager":"dnf"})";
  r.texts["get_internal_portal_setup_result"] = "pending";
  Page other(&r);
  other.ok("click", {"#internal-portal-setup"});
  EXPECT_EQ(other.ok("box")["text"],
            "Die Pelvantor aktualisiert dafür mit „dnf“ die Pakete „a“ und „b“ und installiert "
            "sie, falls sie fehlen. Linux fragt dafür nach dem Administratorpasswort. Danach "
            "melden Sie sich einmal ab und wieder an. Alternativ können Sie die Pelvantor als "
            "Systemdienst installieren. Dann genügt die vorhandene Bildschirmfreigabe des "
            "Desktop-Portals.");
  EXPECT_EQ(other.ok("press", {"OK"})["text"],
            "Die Pakete werden aktualisiert. Das kann einige Minuten dauern.");
  other.advance(900000);
  other.ok("settle");
  EXPECT_FALSE(other.ok("pending", {500}));
  EXPECT_EQ(other.ok("box")["text"],
            "Die Einrichtung dauert länger als erwartet. Bitte prüfen Sie die Abfrage des "
            "Administratorpassworts.");
  struct Result {
    std::string result, type_text;
  };
  const std::vector<Result> results = {
      {"changed",
       "Die Pakete wurden aktualisiert. Melden Sie sich bitte einmal ab und wieder an. Danach "
       "steht die Fernsteuerung zur Verfügung."},
      {"unchanged",
       "Die Pakete „a“ und „b“ sind bereits aktuell. Falls sie gerade erst aktualisiert wurden, "
       "melden Sie sich einmal ab und wieder an. Andernfalls bietet diese Version der "
       "Arbeitsumgebung die Fernsteuerung noch nicht an. Alternativ können Sie die Pelvantor "
       "als Systemdienst installieren. Dann genügt die vorhandene Bildschirmfreigabe des "
       "Desktop-Portals."},
      {"apt: gesperrt", "apt: gesperrt"},
  };
  for (const Result& c : results) {
    r.texts["get_internal_portal_setup_result"] = c.result;
    other.ok("click", {"#internal-portal-setup"});
    other.ok("press", {"OK"});
    EXPECT_EQ(other.ok("box")["text"], c.type_text) << c.result;
  }
}

TEST(IndexSupportPageTest, ConsentGrantWaitsForTheAnswerAndRevokeRefreshes) {
  MainWindow m = support_window();
  m.texts["get_internal_portal_consent"] = R"({"granted":false})";
  m.texts["get_internal_portal_consent_result"] = "pending";
  Page page(&m);
  json v = page.view();
  ASSERT_EQ(v["notices"].size(), 1u);
  EXPECT_EQ(v["notices"][0],
            json({"internal-consent",
                  "Linux fragt bei jeder Verbindung, ob die Fernsteuerung erlaubt ist. Wenn Sie "
                  "sie einmal dauerhaft erlauben, kann sich die Pelvantor auch verbinden, während "
                  "niemand am Rechner sitzt.",
                  "internal-consent-grant", "Fernzugriff dauerhaft erlauben"}));
  take(m);
  page.ok("click", {"#internal-consent-grant"});
  json b = page.ok("box");
  EXPECT_EQ(b["title"], "Fernzugriff ohne Rückfrage");
  EXPECT_EQ(b["text"],
            "Gleich erscheint die Abfrage „Allow remote control?“. Klicken Sie dort zuerst auf "
            "das Bild des Bildschirms und danach auf „Always allow“. Mit „Allow once“ gilt die "
            "Freigabe nur für dieses eine Mal. Administratorrechte sind dafür nicht nötig.");
  b = page.ok("press", {"OK"});
  EXPECT_EQ(b["text"], "Bitte bestätigen Sie die Abfrage auf dem Bildschirm.");
  EXPECT_EQ(take(m), (std::vector<std::string>{"start_internal_portal_consent"}));
  page.advance(199999);
  page.ok("settle");
  EXPECT_TRUE(page.ok("pending", {500}));
  page.advance(1);
  page.ok("settle");
  EXPECT_EQ(page.ok("box")["text"], "Die Abfrage wurde nicht beantwortet.");
  const std::vector<std::pair<std::string, std::string>> results = {
      {"once",
       "Die Freigabe wurde nur für dieses eine Mal erteilt. Wählen Sie im Dialog „Always "
       "allow“, damit sie dauerhaft gilt."},
      {"Portal nicht erreichbar", "Portal nicht erreichbar"},
      {"granted",
       "Die Fernsteuerung ist jetzt dauerhaft erlaubt. Verbindungen kommen künftig ohne "
       "Rückfrage zustande."},
  };
  for (const auto& [result, text] : results) {
    m.texts["get_internal_portal_consent_result"] = result;
    if (result == "granted") m.texts["get_internal_portal_consent"] = R"({"granted":true})";
    page.ok("click", {"#internal-consent-grant"});
    EXPECT_EQ(page.ok("press", {"OK"})["text"], text) << result;
  }
  // The consent is read again at once: the revoke button.
  v = page.view();
  EXPECT_EQ(v["notices"][0][1],
            "Die Fernsteuerung dieses Rechners ist dauerhaft erlaubt. Verbindungen kommen ohne "
            "Rückfrage von Linux zustande.");
  EXPECT_EQ(v["notices"][0][2], "internal-consent-revoke");
  EXPECT_EQ(page.ok("attr", {"#internal-consent-revoke", "title"}),
            "Linux fragt danach bei der nächsten Verbindung wieder, ob die Fernsteuerung erlaubt "
            "ist.");
  page.ok("click", {"#internal-consent-revoke"});
  EXPECT_EQ(page.ok("box")["text"],
            "Danach fragt Linux bei der nächsten Verbindung wieder, ob die Fernsteuerung erlaubt "
            "ist.");
  m.texts["get_internal_portal_consent"] = R"({"granted":false})";
  take(m);
  EXPECT_TRUE(page.ok("press", {"OK"}).is_null());
  EXPECT_EQ(take(m), (std::vector<std::string>{"revoke_internal_portal_consent"}));
  EXPECT_EQ(page.view()["notices"][0][2], "internal-consent-grant");
}

TEST(IndexSupportPageTest, PermanentPasswordDialogChecksAndClears) {
  MainWindow m = support_window();
  m.flags["is_permanent_password_set"] = true;
  Page page(&m);
  take(m);
  json b = page.ok("menuClick", {"internal-password"});
  EXPECT_EQ(b["title"], "Legen Sie ein permanentes Passwort fest.");
  EXPECT_EQ(b["text"],
            "Ein Passwort ist eingerichtet. Sie können es ersetzen oder entfernen.Neue "
            "Verbindungen benötigen dann das Passwort. Eine Bestätigung am Rechner bleibt "
            "ausgeschaltet.Geben Sie das Passwort ein.Wiederholen Sie das Passwort.Entfernen Sie "
            "das Passwort.");
  EXPECT_FALSE(b["ok"]);
  EXPECT_EQ(page.ok("attr", {"#msgbox [name=password]", "autocomplete"}), "off");
  EXPECT_EQ(page.ok("attr", {"#msgbox [name=confirmation]", "autocomplete"}), "off");
  struct Case {
    std::string password, confirmation, error;
  };
  const std::vector<Case> cases = {
      {"abcde", "abcde", "Das Passwort muss mindestens sechs Zeichen lang sein."},
      {"", "abcdef", "Das Passwort muss mindestens sechs Zeichen lang sein."},
      {"abcdef", "abcdeg", "Die beiden Passwörter stimmen nicht überein."},
  };
  for (const Case& c : cases) {
    page.ok("fill", {"password", c.password});
    page.ok("fill", {"confirmation", c.confirmation});
    EXPECT_EQ(page.ok("press", {"OK"})["error"], c.error) << c.password;
  }
  EXPECT_TRUE(take(m).empty());
  m.flags["password_store_fails"] = true;
  page.ok("fill", {"password", " geheim1 "});
  page.ok("fill", {"confirmation", "geheim1"});
  EXPECT_EQ(page.ok("press", {"OK"})["error"], "Das Passwort konnte nicht gespeichert werden.");
  m.flags["password_store_fails"] = false;
  EXPECT_TRUE(page.ok("press", {"OK"}).is_null());
  EXPECT_EQ(take(m), (std::vector<std::string>{"set_internal_password geheim1",
                                               "set_internal_password geheim1"}));

  // Removing it: the question says what a login needs afterwards.
  page.ok("menuClick", {"internal-password"});
  page.ok("click", {"#internal-clear-password"});
  b = page.ok("box");
  EXPECT_EQ(b["title"], "Entfernen Sie das permanente Passwort.");
  EXPECT_EQ(b["text"],
            "Möchten Sie das permanente Passwort entfernen? Neue Verbindungen benötigen danach das "
            "Einmalpasswort oder eine Bestätigung an diesem Rechner.");
  m.flags["password_store_fails"] = true;
  EXPECT_EQ(page.ok("press", {"OK"})["error"], "Das Passwort konnte nicht entfernt werden.");
  EXPECT_EQ(take(m), (std::vector<std::string>{"set_internal_password "}));
  // Without a password there is nothing to remove.
  m.flags["is_permanent_password_set"] = false;
  page.ok("menuClick", {"internal-password"});
  EXPECT_EQ(page.ok("attr", {"#internal-clear-password", "disabled"}), "");
  EXPECT_EQ(page.ok("text", {"#msgbox .internal-password > div"}),
            "Aktuell ist kein Passwort eingerichtet.");
}

TEST(IndexSupportPageTest, MenuEntriesByStateAndTheirGuards) {
  MainWindow m = support_window();
  m.flags["is_internal_cursor_highlight"] = true;
  Page page(&m);
  EXPECT_EQ(page.ok("menuEntries"),
            json::parse(R"([["internal-highlight-cursor","Mausposition hervorheben",true,true],
              ["internal-terminal","Aktuelle Kommandos anzeigen",true,false],
              ["internal-password","Legen Sie ein permanentes Passwort fest.",true,false],
              ["internal-install-service","Als Dienst installieren",true,false],
              ["internal-uninstall-service","Dienst deinstallieren",false,false]])"));
  take(m);
  page.ok("menuClick", {"internal-highlight-cursor"});
  page.ok("menuClick", {"internal-terminal"});
  EXPECT_EQ(take(m), (std::vector<std::string>{"set_internal_cursor_highlight false",
                                               "show_internal_terminal"}));
  // Wayland hides the highlight; an installed service shows the removal.
  m.flags["current_is_wayland"] = true;
  m.flags["is_internal_service_installed"] = true;
  page.poll();
  const json entries = page.ok("menuEntries");
  EXPECT_FALSE(entries[0][2]);
  EXPECT_TRUE(entries[4][2]);
  // Another session served: the guarded entries show the box with their own title.
  m.texts["get_internal_host_status"] = R"({"service":true,"other_session":true})";
  page.poll();
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"internal-highlight-cursor", "Mausposition hervorheben"},
           {"internal-terminal", "Aktuelle Kommandos anzeigen"},
           {"internal-password", "Permanentes Passwort"}}) {
    const json b = page.ok("menuClick", {id});
    EXPECT_EQ(b["title"], title);
    EXPECT_NE(b["text"].get<std::string>().find("nur anzeigen und nicht ändern"),
              std::string::npos);
  }
  EXPECT_TRUE(take(m).empty());
}

TEST(IndexSupportPageTest, PeerAndServiceTextsStayText) {
  MainWindow m = support_window();
  m.texts["get_id"] = "<img src=x onerror=alert(1)>";
  m.texts["get_internal_host_status"] = R"({"service":true,"version":"<b>9</b>"})";
  m.texts["get_internal_update_status"] = "<i>x</i>";
  Page page(&m);
  const json v = page.view();
  EXPECT_EQ(v["id"], "<imgsrc=xonerror=alert(1)>");
  EXPECT_EQ(v["mode"], "Die Pelvantor läuft im Dienstmodus mit Version <b>9</b>.");
  EXPECT_EQ(v["update"], "<i>x</i>");
  EXPECT_TRUE(page.ok("q", {"#support-mode b, #support-mode i, #support-mode img"}).is_null());
  page.ok("run", {"internalError", "T", "<b>fett</b>"});
  page.ok("settle");
  EXPECT_EQ(page.ok("box")["text"], "<b>fett</b>");
}

TEST(IndexSupportPageTest, EveryControlHasAName) {
  MainWindow m = support_window();
  m.sessions = 1;
  m.options["stop-service"] = "Y";
  m.flags["needs_internal_service_upgrade"] = true;
  m.texts["get_internal_update_version"] = "2.0";
  m.texts["get_internal_host_status"] = R"({"service":true,"other_session":true})";
  m.texts["get_internal_portal_setup"] =
      R"({"missing":"RemoteDesktop","packages":["a"],"manager":"apt"})";
  Page page(&m);
  page.poll();
  EXPECT_EQ(page.ok("names", {"#app"}), json::array());
  // The box's own buttons are the message box's; its form is ours.
  page.ok("run", {"openInternalPassword"});
  page.ok("settle");
  EXPECT_EQ(page.ok("names", {"#msgbox .form"}), json::array());
}

TEST(IndexSupportPageTest, TheIdShrinksInNarrowAndLowWindows) {
  struct Case {
    int width, height;
    json look;
  };
  const std::vector<Case> cases = {
      {800, 600, {false, "64px"}},
      {650, 600, {false, "48px"}},
      {800, 420, {true, "44px"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width * 10000 + c.height);
    MainWindow m = support_window();
    Page page(&m);
    page.ok("resize", {c.width, c.height});
    json size;
    EXPECT_TRUE(pump_until([&] {
      return (size = page.ok("size")) == json({c.width, c.height});
    })) << size;
    page.poll();
    EXPECT_EQ(page.ok("idLook"), c.look);
  }
}

// The support mode as painted, with option "allow-darktheme" as given, once it shows more than
// the desktop's black and the empty window's grey.
std::string painted_support(const std::string& theme, const std::string& path) {
  MainWindow m = support_window();
  m.sessions = 1;
  m.options["allow-darktheme"] = theme;
  m.texts["get_internal_host_status"] = R"({"service":true,"version":"1.12.2","password":true})";
  m.texts["get_internal_portal_consent"] = R"({"granted":false})";
  Page page(&m);
  page.poll();
  EXPECT_EQ(page.ok("q", {":root.darktheme"}).is_object(), theme == "Y");
  return painted_screen(path, 20);
}

TEST(IndexSupportPageTest, LightAndDarkPaintDifferently) {
  expect_themes_paint_differently("support", painted_support);
}

}  // namespace
}  // namespace libquorvane::ui

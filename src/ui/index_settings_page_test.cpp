// ctest-label: integration
// The main window's settings menu and its dialogs in the real engine: the page composed as the
// program composes it, a window handler that answers the main window's methods from a state the
// test sets and records every change the page asks for, and timers the test runs by hand. The
// menu's entries by option and build flags, each dialog's checks and what its OK stores, the
// language and theme choices, and the menu painted light and dark.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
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

// Null until the test environment below, which is given this pointer's address, has run its
// set-up. The helpers here read it while a test runs, so nothing may use it during static
// initialisation.
const qv_engine_api* g_api = nullptr;

// Registered while the program's globals are initialised, which is early enough for gtest to run
// it before the first test. The variable exists for the side effect of its initialiser, hence
// maybe_unused.
[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

constexpr const char* kFakeTimers = kPageFakeTimers;

// Script functions the tests call by name; their results come back as JSON text and are compared
// as strings. Those that click or type also run the timers, so work the page defers is done before
// the result is read. entryText appends its marks in a fixed order, marked, disabled, struck
// through, so a marked and fixed entry reads "enable-tunnel*!" and expected strings must keep that
// order. box() gives null once no dialog is open, which is how a test sees that a box has closed.
constexpr const char* kProbes = R"(<script>
// An entry as id and marks: * marked, ! disabled, ~ struck through; a submenu as a list.
function entryText(li) {
  if (li.tagName == 'HR') return '-';
  var s = li.id + (li.classList.contains('selected') ? '*' : '') + (li.classList.contains('disabled') ? '!' : '') +
          (li.classList.contains('line-through') ? '~' : '');
  var sub = li.querySelector('ul');
  return sub ? [s].concat(Array.from(sub.children).map(entryText)) : s;
}
function entries() { return Array.from(q('#settings-menu').children).map(entryText); }
function openMenu(anchor) { q(anchor || '#myid-menu-icon').click(); runTimers(); return entries(); }
function closeMenu() { myIdMenu.close(); return true; }
function menuShown() { return !q('#settings-menu').hidden; }
function entry(id) { return Array.from(q('#settings-menu').querySelectorAll('li')).filter(function (l) { return l.id == id; })[0]; }
function label(id) { var e = entry(id); return e ? e.querySelector('.label').textContent : null; }
function pick(id) { entry(id).click(); runTimers(); return true; }
function pressEdit(id) {
  var icon = entry(id).querySelector('.edit');
  icon.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
  icon.click();
  runTimers();
  return true;
}
function box() {
  var b = document.querySelector('#msgbox .box');
  if (!b) return null;
  var labels = Array.from(b.querySelectorAll('.buttons button')).map(function (x) { return x.textContent; });
  var disabled = Array.from(b.querySelectorAll('.form input, .form textarea')).filter(function (i) {
    return i.disabled || i.readOnly; }).map(function (i) { return i.name; });
  return {title: b.querySelector('.caption').textContent, text: b.querySelector('.content').textContent,
          error: b.querySelector('#error').textContent, buttons: labels, locked: disabled};
}
function field(name) { return document.querySelector('#msgbox [name="' + name + '"]'); }
function fill(name, value) {
  var i = field(name);
  i.value = value;
  i.dispatchEvent(new Event('input', {bubbles: true}));
  runTimers();
  return i.value;
}
function check(name, on) { field(name).checked = on; return true; }
function values(names) { return names.map(function (n) { var i = field(n); return i.type == 'checkbox' ? i.checked : i.value; }); }
function press(label) { boxButton(label).click(); runTimers(); return box(); }
function clickIn(selector) { q('#msgbox ' + selector).click(); runTimers(); return true; }
function names() {
  return Array.from(document.querySelectorAll('input, textarea, button, [role="button"], [role="link"], [role^="menuitem"]'))
      .filter(function (e) {
        var name = e.getAttribute('aria-label') || (e.tagName == 'BUTTON' ? e.textContent : '');
        return !(name || '').trim(); })
      .map(function (e) { return e.outerHTML.substring(0, 80); });
}
function menuBox() {
  var r = q('#settings-menu').getBoundingClientRect(), a = q('#myid-menu-icon').getBoundingClientRect();
  var fits = r.top >= a.bottom - 1 && r.left >= 0 && r.height > 300 && r.bottom <= window.innerHeight;
  return fits || [r.left, r.top, r.width, r.height, a.bottom, window.innerHeight];
}
// A change of a pixel of the test's own: the engine's next frame carries the ones before.
function nudge() {
  var d = q('#nudge') || document.body.appendChild(makeElement('div', {id: 'nudge'}));
  d.style.cssText = 'position: fixed; left: 0; bottom: 0; width: 1px; height: 1px; background: ' +
                    (d.style.background == 'red' ? 'blue' : 'red');
  return true;
}
// A gear at the top right of the support mode's layout; the menu's place against it.
function addGear() {
  var g = makeElement('span', {id: 'open-settings', style: 'position: fixed; right: 20px; top: 10px; width: 16px; height: 16px'});
  document.body.appendChild(g);
  return true;
}
function gearPlace() {
  var r = q('#settings-menu').getBoundingClientRect(), a = q('#open-settings').getBoundingClientRect();
  return [Math.round(r.right - a.right), Math.round(r.top - a.bottom),
          q('#settings-menu').style.maxHeight == Math.round(window.innerHeight * 0.9 - a.bottom) + 'px'];
}
function rootClass() { return document.documentElement.className; }
function text(s) { var e = q(s); return e ? e.textContent : null; }
</script>)";

std::string settings_page() { return compose_test_page(PELVANTOR_UI_DIR, kFakeTimers, kProbes); }

// What the main window's handler answers, as the test sets it, and what the page changed.
struct MainWindow {
  // Boolean answers keyed by the handler method's own name, such as flags["is_custom_client"].
  std::map<std::string, bool> flags;
  // Text answers keyed by method name. Some hold JSON as text, such as get_langs, so a test must
  // write valid JSON there.
  std::map<std::string, std::string> texts;
  // Three separate stores: options behind get_option and set_option, local behind the local
  // variants, and builtin, which the page can read but has no method to write.
  std::map<std::string, std::string> options, local, builtin;
  // Names for which is_option_fixed answers true. The setters don't consult this set, so a page
  // that wrote a fixed option would still be recorded in calls and fail the test.
  std::set<std::string> fixed;
  // socks holds the proxy, user name and password in that order. sound_inputs holds device names,
  // which also serve as the ids of their menu entries.
  std::vector<std::string> socks, sound_inputs;
  std::map<std::string, std::string> server_errors;  // test_if_valid_server's answer by host
  std::deque<std::string> job_status;                // get_async_job_status's answers in turn
  // 1 stands for a registered machine in these tests and 0 for one that is not, which takes the
  // change-id entry out of the menu.
  int status = 1;
  // Changes and server checks in the order they were made, one line each. Tests compare the whole
  // list, so an extra call or a different order fails as surely as a missing one. Plain reads such
  // as get_option are left out.
  std::vector<std::string> calls;
};

// As call_line, with a map argument shown as its text.
std::string settings_call_line(std::string name, const std::vector<Arg>& a) {
  // Each argument follows a space, even an empty one: set_option with an empty value ends in a
  // space, and set_socks with three empty strings ends in three. Expected lines must keep those
  // spaces.
  for (const Arg& x : a) {
    if (auto* s = std::get_if<std::string>(&x)) name += " " + *s;
    if (auto* b = std::get_if<bool>(&x)) name += *b ? " true" : " false";
    if (auto* i = std::get_if<int32_t>(&x)) name += " " + std::to_string(*i);
    // A value as the handler reads it: only a map carries options.
    if (auto* v = std::get_if<const qv_value*>(&x))
      name += g_api->value_kind(*v) == QV_MAP ? " " + debug_text(g_api, *v) : " (not a map)";
  }
  // Arguments are not quoted, so a value with a space in it runs into its neighbours: user "u" and
  // password "p w" read "u p w".
  return name;
}

// Builds the table of methods the page can call. The closures keep the pointer m and read the
// state at each call, so a test can change a field after the page has loaded and the next call
// sees it. For the same reason the MainWindow must outlive the Page.
std::vector<Method> methods(MainWindow* m) {
  const qv_engine_api* api = g_api;
  using K = ArgKind;
  std::vector<Method> out;
  add_main_window_state_methods(api, out, &m->flags, &m->texts);
  add_flag_methods(
      api, out, &m->flags,
      {"has_valid_2fa", "has_hwcodec", "has_vram", "support_remove_wallpaper", "is_ok_change_id",
       "is_internal_cursor_highlight", "is_internal_service_installed"});
  add_granted_permissions(api, out);
  add_text_methods(api, out, &m->texts,
                   {"get_version", "get_fingerprint", "get_license", "get_langs",
                    "get_supported_privacy_mode_impls"});
  // The formatter is passed in so that a map argument is recorded by its contents, as the
  // set_options line in the server dialog's test needs.
  add_main_window_changes(out, &m->calls, settings_call_line);
  // These are given the call list and not the state, so a call leaves a record and changes no
  // answer: after set_socks, get_socks still returns what the test put there.
  add_recorded_methods(out, &m->calls,
                       {{"check_hwcodec", {}},
                        {"change_id", {K::kString}},
                        {"set_socks", {K::kString, K::kString, K::kString}},
                        {"set_options", {K::kValue}},
                        {"set_internal_cursor_highlight", {K::kBool}},
                        {"show_internal_terminal", {}}},
                       settings_call_line);
  // Answered with an empty value and not recorded, so it can't disturb the exact call lists the
  // tests compare.
  out.push_back({"check_mouse_time", {}, [](const std::vector<Arg>&) { return Value(); }});
  // Translation: the key itself, marked by the stored language when there is one.
  out.push_back({"t", {K::kString}, [m, api](const std::vector<Arg>& a) {
                   // An empty language and "default" both leave the key bare, so most tests expect
                   // plain English keys. With "de" stored, "Your Desktop" becomes "de:Your
                   // Desktop", which shows that the page asked for its texts again.
                   const std::string& lang = m->local["lang"];
                   const std::string& key = std::get<std::string>(a[0]);
                   return Value::text(api,
                                      lang.empty() || lang == "default" ? key : lang + ":" + key);
                 }});
  // Makes a setter for whichever map the member pointer names. It stores the value before it
  // records the call, so a menu opened afterwards shows the new state, unlike the methods that are
  // recorded only.
  auto store = [m](std::map<std::string, std::string> MainWindow::*where, const char* name) {
    return Method{name, {K::kString, K::kString}, [m, where, name](const std::vector<Arg>& a) {
                    (m->*where)[std::get<std::string>(a[0])] = std::get<std::string>(a[1]);
                    m->calls.push_back(settings_call_line(name, a));
                    return Value();
                  }};
  };
  // Makes a getter for whichever map the member pointer names. It looks up with find, not
  // operator[], because get_options lists the whole options map: a key inserted by a mere read
  // would turn up in the map the page sends to set_options and break the expected text.
  auto read = [m, api](std::map<std::string, std::string> MainWindow::*where, const char* name) {
    return Method{name, {K::kString}, [m, api, where](const std::vector<Arg>& a) {
                    const auto& stored = m->*where;
                    const auto found = stored.find(std::get<std::string>(a[0]));
                    return Value::text(api, found == stored.end() ? "" : found->second);
                  }};
  };
  out.push_back(store(&MainWindow::options, "set_option"));
  out.push_back(store(&MainWindow::local, "set_local_option"));
  out.push_back(read(&MainWindow::options, "get_option"));
  out.push_back(read(&MainWindow::local, "get_local_option"));
  // Built-in options get a getter and no setter, so a test sets them before the page reads them.
  out.push_back(read(&MainWindow::builtin, "get_builtin_option"));
  // The session lists' questions at load: no peers.
  add_empty_session_lists(api, out);
  // One set covers ordinary and local options and names that are no menu entry, such as "lang" and
  // "proxy-url".
  out.push_back({"is_option_fixed", {K::kString}, [m, api](const std::vector<Arg>& a) {
                   return Value::boolean(api, m->fixed.count(std::get<std::string>(a[0])) > 0);
                 }});
  // Builds a new map on each call from the options as they are at that moment, in the key order of
  // std::map.
  out.push_back({"get_options", {}, [m, api](const std::vector<Arg>&) {
                   Value map{api, api->value_map()};
                   for (const auto& [k, v] : m->options) {
                     Value t = Value::text(api, v);
                     // The map was created just above and nothing else holds it yet, so it can
                     // still be filled through a pointer stripped of its const.
                     api->value_set_key(const_cast<qv_value*>(map.get()), k.c_str(), t.get());
                   }
                   return map;
                 }});
  out.push_back(
      {"get_socks", {}, [m, api](const std::vector<Arg>&) { return texts_value(api, m->socks); }});
  out.push_back({"get_sound_inputs", {}, [m, api](const std::vector<Arg>&) {
                   return texts_value(api, m->sound_inputs);
                 }});
  out.push_back(
      {"test_if_valid_server", {K::kString, K::kBool}, [m, api](const std::vector<Arg>& a) {
         // Recorded although it changes nothing, so tests can tell which hosts were checked, in
         // what order, and that a failed check stopped the ones after it.
         m->calls.push_back(settings_call_line("test_if_valid_server", a));
         // A host the test did not list gets an empty answer, which the dialogs take as valid. The
         // key is the text exactly as the page sends it, port included, as in "bad.example:1080".
         return Value::text(api, m->server_errors[std::get<std::string>(a[0])]);
       }});
  out.push_back({"get_async_job_status", {}, [m, api](const std::vector<Arg>&) {
                   std::string s;
                   // Each poll takes one status off the front. Once the queue has run out the
                   // answer is empty, which the page reads as a finished job, so a test that wants
                   // the job to keep running must queue enough " " entries.
                   if (!m->job_status.empty()) {
                     s = m->job_status.front();
                     m->job_status.pop_front();
                   }
                   return Value::text(api, s);
                 }});
  // The boolean argument is accepted and ignored: both values get the same directory.
  out.push_back({"video_save_directory", {K::kBool}, [m, api](const std::vector<Arg>&) {
                   return Value::text(api, m->texts["video_save_directory"]);
                 }});
  // Hands the ID back unchanged.
  out.push_back({"handle_relay_id", {K::kString}, [api](const std::vector<Arg>& a) {
                   return Value::text(api, std::get<std::string>(a[0]));
                 }});
  // The ID comes from the same get_id text that the change-id dialog compares with.
  out.push_back({"get_connect_status", {}, [m, api](const std::vector<Arg>&) {
                   return connect_status_value(api, m->status, true, m->texts["get_id"]);
                 }});
  add_still_window_methods(api, out);
  return out;
}

// One loaded page bound to the state behind m, which it does not own. State the menu depends on at
// load, such as a status of 0, belongs in m before this is built, since the constructor already
// runs the first poll.
struct Page : TestPage {
  explicit Page(MainWindow* m) : TestPage(g_api, methods(m), settings_page()) {
    ok("runTimers");  // the first poll: registered, the key confirmed
  }

  // Calls fn with one string argument. The text goes between quotes unescaped, so it must already
  // be valid inside a JSON string. The result is JSON too, so a string comes back with its quotes.
  std::string arg(const std::string& fn, const std::string& a) { return ok(fn, "[\"" + a + "\"]"); }
  // The dialog's field `name` typed in (`value` is JSON string content).
  std::string fill(const std::string& name, const std::string& value) {
    // Returns the field's value after the page's own input handling, which may differ from what
    // was typed: the API address comes back in lower case.
    return ok("fill", "[\"" + name + "\", \"" + value + "\"]");
  }
  // OK pressed: with an empty `error` the box closes, else it stays and shows `error`.
  void press_ok(const std::string& error) {
    // press clicks, runs the timers and then reports the box, so checks and closing that the page
    // defers are done by now. A closed box reads as "null".
    const std::string box = ok("press", R"(["OK"])");
    if (error.empty())
      EXPECT_EQ(box, "null");
    else
      EXPECT_NE(box.find(R"("error":")" + error + "\""), std::string::npos) << box;
  }
};

// The common starting state: registered, with an ID that may be changed, two languages and no
// privacy modes. It is returned by value, so each case can alter its own copy without touching the
// next.
MainWindow ready_window() {
  MainWindow m;
  m.texts["get_id"] = "123456789";
  m.texts["get_app_name"] = "Pelvantor";
  m.texts["get_supported_privacy_mode_impls"] = "[]";
  m.texts["is_remote_modify_enabled_by_control_permissions"] = "true";
  m.texts["get_langs"] = R"([["de","Deutsch"],["en","English"]])";
  m.flags["is_ok_change_id"] = true;
  return m;
}

// Adds the quotes and escapes nothing, so it suits text without quotes, backslashes or control
// characters. Markup such as <b> passes unchanged.
std::string json_text(const std::string& s) { return "\"" + s + "\""; }

// Each case compares the whole menu as one string, so order, separators, submenus and marks all
// count. Adding or moving an entry in the menu means updating the lists here.
TEST(IndexSettingsPageTest, MenuEntriesByOptionsAndBuildFlags) {
  // With no device stored the first one is marked. The mark of enable-audio runs the other way
  // from the other enable- entries: it is bare while the option is unset and marked once the
  // option is "N".
  const std::string audio = R"(["audio-input","enable-audio","-","Mic A*","Mic B"])";
  // enable-abr and keep-awake-during-incoming-sessions are marked with nothing stored, so they are
  // on by default. screen-recording opens a dialog and carries no mark.
  const std::string enhancements = R"(["enhancements","enable-abr*","screen-recording",)"
                                   R"("keep-awake-during-incoming-sessions*"])";
  // With no language stored "default" is marked. The codes after the separator come from get_langs
  // in ready_window.
  const std::string languages = R"(["languages","default*","-","de","en"])";
  // set alters a ready window that already has two microphones. An empty anchor opens the menu
  // from its usual icon, "showSettings" calls the page's function of that name, and anything else
  // is a selector to click.
  struct Case {
    std::string name;
    std::function<void(MainWindow&)> set;
    std::string anchor;
    std::string entries;
  };
  const std::vector<Case> cases = {
      {"defaults, some options set",
       [](MainWindow& m) {
         // An enable- option counts as on unless it is "N", so this one is struck through while
         // its unset neighbours are marked.
         m.options["enable-keyboard"] = "N";
         m.options["allow-websocket"] = "Y";
         // Fixed entries differ: custom-server and enable-tunnel are disabled in the menu, while
         // whitelist stays open to clicks because its dialog can still be read.
         m.fixed = {"custom-server", "whitelist", "enable-tunnel"};
       },
       "",
       R"(["enable-keyboard~","enable-clipboard*","enable-file-transfer*","enable-camera*",)"
       R"("enable-terminal*","enable-remote-restart*","enable-tunnel*!","enable-lan-discovery*",)" +
           audio + "," + enhancements +
           R"(,"allow-remote-config-modification~","-","custom-server!","whitelist",)"
           R"("socks5-server","allow-websocket*","disable-udp","allow-insecure-tls-fallback~",)"
           R"("-","stop-service*","direct-server","-","login","change-id","-",)"
           R"("allow-darktheme",)" +
           languages + R"(,"allow-auto-update","about"])"},
      {"settings disabled: submenus, service, account, theme, language, update, about",
       [](MainWindow& m) {
         m.flags["is_disable_settings"] = true;
         // Takes change-id out of the menu even though the status is still registered.
         m.flags["is_ok_change_id"] = false;
       },
       "",
       "[" + std::string(R"(["audio-input","enable-audio!","-","Mic A*","Mic B"])") + "," +
           enhancements + R"(,"-","stop-service*","login","-","allow-darktheme",)" + languages +
           R"(,"allow-auto-update","about"])"},
      {"public server, outgoing only, hidden settings, no installation, no account",
       [](MainWindow& m) {
         m.flags["using_public_server"] = true;
         m.flags["is_outgoing_only"] = true;
         m.flags["is_disable_installation"] = true;
         m.flags["is_disable_account"] = true;
         m.flags["has_hwcodec"] = true;
         m.flags["support_remove_wallpaper"] = true;
         // With no sound inputs the expected menu has no audio-input submenu at all.
         m.sound_inputs.clear();
         // A list that isn't empty brings in enable-privacy-mode. The "[]" from ready_window
         // leaves it out.
         m.texts["get_supported_privacy_mode_impls"] = R"([["x","y"]])";
         for (const char* b : {"hide-server-settings", "hide-proxy-settings",
                               "hide-websocket-settings", "hide-stop-service", "disable-change-id"})
           m.builtin[b] = "Y";
       },
       "#open-settings",
       R"(["enable-keyboard*","enable-clipboard*","enable-file-transfer*","enable-camera*",)"
       R"("enable-terminal*","enable-remote-restart*","enable-tunnel*","enable-privacy-mode*",)"
       R"("enable-lan-discovery*",["enhancements","enable-hwcodec*","enable-abr*",)"
       R"("screen-recording","allow-remove-wallpaper","keep-awake-during-incoming-sessions*"],)"
       R"("allow-remote-config-modification~","-","whitelist","-","direct-server","-",)"
       R"("allow-darktheme",)" +
           languages + R"(,"about"])"},
      {"the service stopped shows its entry even when hidden; logged in",
       [](MainWindow& m) {
         m.builtin["hide-stop-service"] = "Y";
         // The mark on this entry means that the service runs, so the option "Y" gives
         // "stop-service~" and an unset one "stop-service*".
         m.options["stop-service"] = "Y";
         m.options["direct-server"] = "Y";
         // A stored token together with the user's details turns login into logout.
         m.local["access_token"] = "t";
         m.local["user_info"] = R"({"name":"ann","display_name":"Ann"})";
         m.status = 0;  // not registered: no change of ID
         m.flags["is_disable_settings"] = true;
       },
       "",
       "[" + std::string(R"(["audio-input","enable-audio!","-","Mic A*","Mic B"])") + "," +
           enhancements + R"(,"-","stop-service~","-","logout","-","allow-darktheme",)" +
           languages + R"(,"allow-auto-update","about"])"},
      {"support mode adds its entries first",
       [](MainWindow& m) {
         m.builtin["internal-support-client"] = "Y";
         m.flags["is_internal_service_installed"] = true;
         // The highlight entry takes its mark from this flag, not from an option.
         m.flags["is_internal_cursor_highlight"] = true;
         m.flags["is_disable_settings"] = true;
         m.flags["is_disable_account"] = true;
         m.flags["is_disable_installation"] = true;
         m.builtin["disable-change-id"] = "Y";
         m.sound_inputs.clear();
       },
       "showSettings",
       R"(["internal-highlight-cursor*","internal-terminal","internal-password",)"
       R"("internal-install-service","internal-uninstall-service","-",)" +
           enhancements + R"(,"-","stop-service*","-","allow-darktheme",)" + languages +
           R"(,"about"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindow m = ready_window();
    // Set before the case's own changes, so that a case can clear the list again.
    m.sound_inputs = {"Mic A", "Mic B"};
    c.set(m);
    Page page(&m);
    std::string got;
    // openMenu runs the timers itself. When the page's function is called directly they must be
    // run here, before the entries are read.
    if (c.anchor == "showSettings") {
      page.ok("showSettings");
      page.ok("runTimers");
      got = page.ok("entries");
    } else if (c.anchor.empty()) {
      got = page.ok("openMenu");
    } else {
      got = page.arg("openMenu", c.anchor);
    }
    EXPECT_EQ(got, c.entries);
    // entries() would list a hidden menu just as well, so being shown is checked separately.
    EXPECT_EQ(page.ok("menuShown"), "true");
  }
}

TEST(IndexSettingsPageTest, SupportModeEntriesAndTheGear) {
  MainWindow m = ready_window();
  m.builtin["internal-support-client"] = "Y";
  m.flags["is_internal_cursor_highlight"] = true;
  Page page(&m);
  // The gear must exist before the menu opens, because the page places the menu against it.
  page.ok("addGear");
  // Not while the page is covered.
  page.ok("showOverlay", "[true]");
  page.ok("showSettings");
  // The timers run before the check, so that an opening merely put off would be caught too.
  page.ok("runTimers");
  EXPECT_EQ(page.ok("menuShown"), "false");
  page.ok("showOverlay", "[false]");
  page.ok("showSettings");
  page.ok("runTimers");
  // The right edges line up, the menu starts at the gear's bottom edge, and its height is capped
  // at 90% of the window less that edge. The gear ends at 10 + 16 = 26 px, so a window 600 px high
  // would give 540 - 26 = 514 px.
  EXPECT_EQ(page.ok("gearPlace"), "[0,0,true]");
  // The flag was on, so the pick asks for false. Picking also closes the menu, which is why it is
  // opened again before the next one.
  page.arg("pick", "internal-highlight-cursor");
  page.ok("showSettings");
  page.ok("runTimers");
  page.arg("pick", "internal-terminal");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"set_internal_cursor_highlight false",
                                               "show_internal_terminal"}));
}

// Picks one entry per case and compares the single option it stores. An enable- option is on
// unless "N"; the others here are off unless "Y". The pick flips that state, and the value stored
// for it depends on the client.
TEST(IndexSettingsPageTest, TogglesFollowTheNamingRulesAndFixedEntriesIgnoreClicks) {
  struct Case {
    bool custom;
    std::string id, before, after;
  };
  // Going back to the default stores an empty value in the ordinary client and an explicit one in
  // the custom client: enable-keyboard from "N" becomes "" or "Y". disable-udp and
  // allow-auto-update store an explicit "N" or "Y" in the ordinary client as well.
  const std::vector<Case> cases = {
      {false, "enable-keyboard", "", "N"},    {false, "enable-keyboard", "N", ""},
      {true, "enable-keyboard", "N", "Y"},    {false, "allow-websocket", "", "Y"},
      {false, "allow-websocket", "Y", ""},    {true, "allow-websocket", "Y", "N"},
      {false, "disable-udp", "Y", "N"},       {false, "disable-udp", "", "Y"},
      {true, "stop-service", "Y", "N"},       {false, "stop-service", "", "Y"},
      {false, "direct-server", "", "Y"},      {true, "direct-server", "Y", "N"},
      {false, "allow-auto-update", "N", "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.before + (c.custom ? " custom" : ""));
    MainWindow m = ready_window();
    m.flags["is_custom_client"] = c.custom;
    // An empty string here reads the same through get_option as an option that was never set.
    m.options[c.id] = c.before;
    Page page(&m);
    page.ok("openMenu");
    page.arg("pick", c.id);
    EXPECT_EQ(m.calls, std::vector<std::string>{"set_option " + c.id + " " + c.after});
    EXPECT_EQ(page.ok("menuShown"), "false");
  }
  // Fixed: nothing changes.
  MainWindow m = ready_window();
  // One entry at the top level and one inside a submenu, so both paths are covered.
  m.fixed = {"enable-clipboard", "enable-audio"};
  m.sound_inputs = {"Mic A"};
  Page page(&m);
  page.ok("openMenu");
  // A list item has no disabled state of its own in HTML, so click() still delivers the event. It
  // is the page's code that has to ignore it.
  page.arg("pick", "enable-clipboard");
  page.ok("openMenu");
  page.arg("pick", "enable-audio");
  EXPECT_TRUE(m.calls.empty());
}

TEST(IndexSettingsPageTest, AudioInputsAndEnhancements) {
  MainWindow m = ready_window();
  // The second name contains markup, to show that device names reach the menu as text and not as
  // elements.
  m.sound_inputs = {"Mic A", "<b>Mic B</b>"};
  m.options["audio-input"] = "<b>Mic B</b>";
  // Enough to bring in the enable-hwcodec entry without the has_hwcodec flag.
  m.flags["has_vram"] = true;
  // In the custom client switching on stores "Y" and not an empty value, which makes the hwcodec
  // line below explicit.
  m.flags["is_custom_client"] = true;
  m.options["enable-hwcodec"] = "N";
  Page page(&m);
  page.ok("openMenu");
  // A device's name is shown as text.
  EXPECT_EQ(page.arg("label", "<b>Mic B</b>"), json_text("<b>Mic B</b>"));
  EXPECT_EQ(page.arg("label", "enable-abr"), json_text("Adaptive bitrate (beta)"));
  page.arg("pick", "<b>Mic B</b>");  // the marked one: no change
  EXPECT_TRUE(m.calls.empty());
  page.ok("openMenu");
  page.arg("pick", "Mic A");
  page.ok("openMenu");
  page.arg("pick", "enable-audio");
  page.ok("openMenu");
  page.arg("pick", "enable-hwcodec");  // switched on: the codecs are checked again
  page.ok("openMenu");
  page.arg("pick", "keep-awake-during-incoming-sessions");
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"set_option audio-input Mic A", "set_option enable-audio N",
                                      "set_option enable-hwcodec Y", "check_hwcodec",
                                      "set_option keep-awake-during-incoming-sessions N"}));
  // The menu is built again from the stored state: the mark has moved to Mic A, and enable-audio
  // is marked because its option is now "N".
  EXPECT_EQ(page.ok("openMenu").find(R"(["audio-input","enable-audio*","-","Mic A*")") !=
                std::string::npos,
            true);
}

// The dialog checks the ID server, then the relay server, then the form of the API address, and
// stores only if all pass. The first failure ends the sequence and its message names the field.
TEST(IndexSettingsPageTest, ServerDialogChecksBeforeStoringAllOptions) {
  struct Case {
    std::string id, relay, api, key, error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"bad.example",
       "",
       "",
       "",
       "ID Server: no such host",
       {"test_if_valid_server bad.example true"}},
      {"id.example",
       "bad.example",
       "",
       "",
       "Relay Server: no such host",
       {"test_if_valid_server id.example true", "test_if_valid_server bad.example true"}},
      {"", "", "api.example", "", "API Server: invalid_http", {}},
      {"", "", "ftp://api.example", "", "API Server: invalid_http", {}},
      {" id.example ",
       "",
       "HTTPS://API.example",
       "k=",
       "",
       {"test_if_valid_server id.example true",
        R"(set_options {"other":"kept","custom-rendezvous-server":"id.example","relay-server":"",)"
        R"("api-server":"https://api.example","key":"k="})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.relay + "/" + c.api);
    MainWindow m = ready_window();
    // An option the dialog knows nothing about. It must come back in the set_options call, since
    // that call carries the complete set and not just the four edited fields.
    m.options["other"] = "kept";
    m.server_errors["bad.example"] = "no such host";
    Page page(&m);
    page.ok("openMenu");
    page.arg("pick", "custom-server");
    page.fill("id-server", c.id);
    page.fill("relay-server", c.relay);
    // The API address is lower-cased as it is typed.
    std::string api = c.api;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& ch : api) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(page.fill("api-server", c.api), json_text(api));
    page.fill("key", c.key);
    page.press_ok(c.error);
    // In the failing cases this also shows that no set_options followed the checks.
    EXPECT_EQ(m.calls, c.calls);
  }
  // Pre-filled from the options; nothing changed: closed without a check or a store.
  MainWindow m = ready_window();
  // Assigning replaces the whole map, so these four are the only options there are.
  m.options = {{"custom-rendezvous-server", "id.example"},
               {"relay-server", "r.example"},
               {"api-server", "https://a.example"},
               {"key", "K"}};
  Page page(&m);
  page.ok("openMenu");
  page.arg("pick", "custom-server");
  const std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("title":"ID/Relay Server")"), std::string::npos) << box;
  EXPECT_EQ(page.ok("values", R"([["id-server","relay-server","api-server","key"]])"),
            R"(["id.example","r.example","https://a.example","K"])");
  EXPECT_EQ(page.ok("press", R"(["OK"])"), "null");
  EXPECT_TRUE(m.calls.empty());
}

// Types a list into the dialog and checks either the one stored value or the message naming the
// bad entry. Commas, semicolons, spaces and line breaks all separate entries; the stored form uses
// commas alone.
TEST(IndexSettingsPageTest, WhitelistDialogParsesChecksAndStores) {
  struct Case {
    bool custom;
    std::string stored, typed, error, stored_after;
  };
  // The limits tested: an IPv4 part up to 255 without a leading zero, an IPv4 prefix neither 0 nor
  // above 32, an IPv6 address of eight groups or with a single "::", and an IPv6 prefix up to 128.
  // Clearing the list stores an empty value in the ordinary client and a lone "," in the custom
  // one.
  const std::vector<Case> cases = {
      {false, "", "10.0.0.1, 192.168.0.0/16;fe80::1", "", "10.0.0.1,192.168.0.0/16,fe80::1"},
      {false, "", "10.0.0.1\\n10.0.0.256", "Invalid IP: 10.0.0.256", ""},
      {false, "", "10.0.0.1/33", "Invalid IP: 10.0.0.1/33", ""},
      {false, "", "010.0.0.1", "Invalid IP: 010.0.0.1", ""},
      {false, "", "10.0.0.1/0", "Invalid IP: 10.0.0.1/0", ""},
      {false, "", "1:2:3:4:5:6:7:8/128 ::1 2001:db8::/32", "",
       "1:2:3:4:5:6:7:8/128,::1,2001:db8::/32"},
      {false, "", "1:2:3:4:5:6:7", "Invalid IP: 1:2:3:4:5:6:7", ""},
      {false, "", "fe80::1::2", "Invalid IP: fe80::1::2", ""},
      {false, "", "fe80::1/129", "Invalid IP: fe80::1/129", ""},
      {false, "", "<script>", "Invalid IP: <script>", ""},
      {false, "10.0.0.1", "  ", "", ""},
      {true, "10.0.0.1", "", "", ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    MainWindow m = ready_window();
    m.flags["is_custom_client"] = c.custom;
    m.options["whitelist"] = c.stored;
    Page page(&m);
    page.ok("openMenu");
    page.arg("pick", "whitelist");
    // The "\\n" in a case is a backslash and an n in C++, which the JSON argument turns into a
    // line break in the text area.
    page.fill("text", c.typed);
    page.press_ok(c.error);
    // An empty list is still a store, seen as a line ending in a space. A refused one makes no
    // call.
    EXPECT_EQ(m.calls, c.error.empty()
                           ? std::vector<std::string>{"set_option whitelist " + c.stored_after}
                           : std::vector<std::string>{});
  }
  // One entry a line; the custom client's empty list is empty; unchanged closes; fixed is
  // read-only.
  for (bool fixed : {false, true}) {
    MainWindow m = ready_window();
    m.options["whitelist"] = "10.0.0.1,10.0.0.2";
    if (fixed) m.fixed = {"whitelist"};
    Page page(&m);
    page.ok("openMenu");
    page.arg("pick", "whitelist");
    EXPECT_EQ(page.ok("values", R"([["text"]])"), R"(["10.0.0.1\u000a10.0.0.2"])");
    const std::string box = page.ok("box");
    if (fixed) {
      // A fixed list leaves Cancel as the only button, so there is no way to store from this box.
      EXPECT_NE(box.find(R"("buttons":["Cancel"],"locked":["text"])"), std::string::npos) << box;
    } else {
      EXPECT_EQ(page.ok("press", R"(["OK"])"), "null");
    }
    EXPECT_TRUE(m.calls.empty());
  }
}

TEST(IndexSettingsPageTest, ProxyDialogTestsTheHostWithoutItsScheme) {
  struct Case {
    std::string proxy, user, password, error;
    std::vector<std::string> calls;
  };
  // The user name is trimmed, while a space inside the password stays. An empty proxy skips the
  // check and stores three empty strings, which clears the setting.
  const std::vector<Case> cases = {
      {"socks5://bad.example:1080",
       "u",
       "p",
       "Server: no such host",
       {"test_if_valid_server bad.example:1080 false"}},
      {"http://proxy.example:3128",
       " u ",
       "p w",
       "",
       {"test_if_valid_server proxy.example:3128 false",
        "set_socks http://proxy.example:3128 u p w"}},
      {"", "", "", "", {"set_socks   "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    MainWindow m = ready_window();
    // Older values that every case differs from, so that OK always has a change to act on.
    m.socks = {"old.example:1", "o", "q"};
    m.server_errors["bad.example:1080"] = "no such host";
    Page page(&m);
    page.ok("openMenu");
    page.arg("pick", "socks5-server");
    EXPECT_EQ(page.ok("values", R"([["proxy","username","password"]])"),
              R"(["old.example:1","o","q"])");
    page.fill("proxy", c.proxy);
    page.fill("username", c.user);
    page.fill("password", c.password);
    page.press_ok(c.error);
    EXPECT_EQ(m.calls, c.calls);
  }
  MainWindow m = ready_window();
  m.socks = {"old.example:1", "o", "q"};
  // The option asked about is "proxy-url", not the entry's id "socks5-server". Fixing it locks all
  // three fields.
  m.fixed = {"proxy-url"};
  Page page(&m);
  page.ok("openMenu");
  page.arg("pick", "socks5-server");
  const std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("buttons":["Cancel"],"locked":["proxy","username","password"])"),
            std::string::npos)
      << box;
}

// Opens the port dialog by the icon on the direct-server entry, not by the entry itself, and
// checks what OK accepts and stores.
TEST(IndexSettingsPageTest, DirectAccessPortFromTheEditIcon) {
  struct Case {
    std::string typed, error, stored;
  };
  // A port must be a whole number above zero. Spaces and leading zeros go, so " 021119 " is stored
  // as 21119. An empty field clears the port, and 21118, the value already stored, closes the box
  // without a call.
  const std::vector<Case> cases = {
      {"0", "Invalid port", ""},
      {"-5", "Invalid port", ""},
      {"abc", "Invalid port", ""},
      {"1.5", "Invalid port", ""},
      {"", "", "set_option direct-access-port "},
      {" 021119 ", "", "set_option direct-access-port 21119"},
      {"21118", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    MainWindow m = ready_window();
    m.options["direct-server"] = "Y";
    m.options["direct-access-port"] = "21118";
    Page page(&m);
    page.ok("openMenu");
    // The press on the icon opens the dialog; the click after it leaves the setting alone.
    page.arg("pressEdit", "direct-server");
    std::string box = page.ok("box");
    EXPECT_NE(box.find(R"("title":"Direct IP Access Settings")"), std::string::npos) << box;
    page.fill("port", c.typed);
    page.press_ok(c.error);
    // An exact list also shows that direct-server itself was not toggled by the click on its icon.
    EXPECT_EQ(m.calls,
              c.stored.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.stored});
  }
  // Fixed: the port is locked and there is no OK.
  MainWindow m = ready_window();
  m.options["direct-server"] = "Y";
  m.fixed = {"direct-access-port"};
  Page page(&m);
  page.ok("openMenu");
  // Calls the page's function directly, so the timers that pressEdit would have run are run on the
  // next line.
  page.ok("editDirectAccessPort");
  page.ok("runTimers");
  const std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("buttons":["Cancel"],"locked":["port"])"), std::string::npos) << box;
}

TEST(IndexSettingsPageTest, ChangeIdPollsTheJobAndShowsItsError) {
  MainWindow m = ready_window();
  Page page(&m);
  page.ok("openMenu");
  page.arg("pick", "change-id");
  std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("title":"Change ID","text":"id_change_tipID: ")"), std::string::npos)
      << box;
  // Empty or the current ID: closed without a call.
  for (const char* id : {"  ", "123456789"}) {
    // Two blanks count as empty after trimming, and 123456789 is the current ID from ready_window.
    page.ok("fill", std::string("[\"id\", \"") + id + "\"]");
    EXPECT_EQ(page.ok("press", R"(["OK"])"), "null");
    EXPECT_TRUE(m.calls.empty());
    page.ok("openMenu");
    page.arg("pick", "change-id");
  }
  // Running while the status is one space; then the status shows translated.
  m.job_status = {" ", " ", "Not available"};
  page.ok("fill", R"(["id", " newid1 "])");
  // The press already runs one round of timers and takes the first " ". The two rounds below take
  // the second " " and "Not available", after which the error shows.
  box = page.ok("press", R"(["OK"])");
  EXPECT_NE(box.find(R"("error":"")"), std::string::npos) << box;
  // Polled every 0.1 s (beside the page's own polls of a second).
  EXPECT_EQ(page.ok("runTimers"), "[1000,1000,100]");
  EXPECT_EQ(page.ok("runTimers"), "[1000,1000,100]");
  box = page.ok("box");
  EXPECT_NE(box.find(R"("error":"Not available")"), std::string::npos) << box;
  // Done: an empty status closes the box.
  m.job_status = {" ", ""};
  // The box is still open after the error, so the second attempt is typed into the same field.
  page.ok("fill", R"(["id", "newid2"])");
  page.ok("press", R"(["OK"])");
  // The press took the " " and this round takes the empty status that ends the job.
  page.ok("runTimers");
  EXPECT_EQ(page.ok("box"), "null");
  // The spaces around " newid1 " are gone, and neither the empty nor the unchanged ID left a call.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"change_id newid1", "change_id newid2"}));
}

TEST(IndexSettingsPageTest, RecordingDialogWritesWhatIsNotFixed) {
  MainWindow m = ready_window();
  m.flags["is_custom_client"] = true;
  m.options["allow-auto-record-incoming"] = "Y";
  m.texts["video_save_directory"] = "/home/u/Videos";
  // Fixed while its stored value is "Y": the box shows it checked but locked.
  m.fixed = {"allow-auto-record-incoming"};
  Page page(&m);
  page.ok("openMenu");
  page.arg("pick", "screen-recording");
  // Recording is allowed with nothing stored, the incoming box follows the stored "Y", and the
  // outgoing one is off by default.
  EXPECT_EQ(page.ok("values", R"([["enable-record-session","allow-auto-record-incoming",)"
                              R"("allow-auto-record-outgoing"]])"),
            "[true,true,false]");
  std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("locked":["allow-auto-record-incoming"])"), std::string::npos) << box;
  EXPECT_NE(box.find("Directory: /home/u/VideosChange"), std::string::npos) << box;
  // Unchanged: nothing stored.
  EXPECT_EQ(page.ok("press", R"(["OK"])"), "null");
  EXPECT_TRUE(m.calls.empty());
  page.ok("openMenu");
  page.arg("pick", "screen-recording");
  page.ok("check", R"(["enable-record-session", false])");
  page.ok("check", R"(["allow-auto-record-outgoing", true])");
  EXPECT_EQ(page.ok("press", R"(["OK"])"), "null");
  // The fixed incoming option is left out. The outgoing option and the directory go to the local
  // store, and the directory is written along with the rest although it was not changed.
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"set_option enable-record-session N",
                                      "set_local_option allow-auto-record-outgoing Y",
                                      "set_local_option video-save-directory /home/u/Videos"}));
}

TEST(IndexSettingsPageTest, AboutBoxAndItsLinks) {
  MainWindow m = ready_window();
  m.texts["get_version"] = "1.5.1";
  m.texts["get_fingerprint"] = "ab:cd";
  // Markup in the licence text, which must appear literally in the box.
  m.texts["get_license"] = "<i>licence</i>";
  Page page(&m);
  page.ok("openMenu");
  EXPECT_EQ(page.arg("label", "about"), json_text("About Pelvantor"));
  page.arg("pick", "about");
  const std::string box = page.ok("box");
  EXPECT_NE(box.find(R"("title":"About Pelvantor","text":"Version: 1.5.1Fingerprint: ab:cd)"
                     R"(Privacy StatementWebsite)"),
            std::string::npos)
      << box;
  EXPECT_NE(box.find("<i>licence</i>Slogan_tip"), std::string::npos) << box;
  EXPECT_NE(box.find(R"("buttons":["Close"])"), std::string::npos) << box;
  // Links go to the handler's open_url, where the call is recorded, so the page itself stays
  // loaded.
  page.arg("clickIn", ".about-link");
  EXPECT_EQ(m.calls, std::vector<std::string>{"open_url https://pelvantor.org/privacy"});
}

TEST(IndexSettingsPageTest, LanguageChoiceRendersThePageAgain) {
  MainWindow m = ready_window();
  // In the custom client, going back to the default language stores the word "default".
  m.flags["is_custom_client"] = true;
  Page page(&m);
  page.ok("openMenu");
  EXPECT_EQ(page.arg("label", "default"), json_text("Default"));
  EXPECT_EQ(page.arg("label", "de"), json_text("Deutsch"));
  page.arg("pick", "de");
  EXPECT_EQ(m.calls, std::vector<std::string>{"set_local_option lang de"});
  // The page and the menu in the new language.
  EXPECT_EQ(page.arg("text", ".title span"), json_text("de:Your Desktop"));
  EXPECT_NE(page.ok("openMenu").find(R"(["languages","default","-","de*","en"])"),
            std::string::npos);
  EXPECT_EQ(page.arg("label", "about"), json_text("de:About Pelvantor"));
  // "Default" is the custom client's "default"; a fixed language disables every choice.
  page.arg("pick", "default");
  EXPECT_EQ(m.local["lang"], "default");
  // Takes effect without a reload, because the handler reads the set at each call and the menu
  // asks again when it is opened.
  m.fixed = {"lang"};
  EXPECT_NE(page.ok("openMenu").find(R"(["languages","default*!","-","de!","en!"])"),
            std::string::npos);
  // The pick on a disabled language must leave the stored value as it was.
  page.arg("pick", "en");
  EXPECT_EQ(m.local["lang"], "default");
}

// Both clients switch the class on the root element the same way. They differ in what switching
// off stores: "N" in the custom client, an empty value in the ordinary one.
TEST(IndexSettingsPageTest, DarkThemeFollowsTheOption) {
  for (bool custom : {false, true}) {
    MainWindow m = ready_window();
    m.flags["is_custom_client"] = custom;
    Page page(&m);
    EXPECT_EQ(page.ok("rootClass"), R"("")");
    page.ok("openMenu");
    page.arg("pick", "allow-darktheme");
    EXPECT_EQ(page.ok("rootClass"), R"("darktheme")");
    page.ok("openMenu");
    page.arg("pick", "allow-darktheme");
    EXPECT_EQ(page.ok("rootClass"), R"("")");
    EXPECT_EQ(m.calls, (std::vector<std::string>{
                           "set_option allow-darktheme Y",
                           std::string("set_option allow-darktheme ") + (custom ? "N" : "")}));
  }
}

TEST(IndexSettingsPageTest, TheAccountEntryFollowsTheStoredUser) {
  MainWindow m = ready_window();
  m.local["access_token"] = "t";
  // The display name holds markup, which the label must show as text, followed by the account name
  // in brackets.
  m.local["user_info"] = R"({"name":"ann","display_name":"<b>Ann</b>"})";
  Page page(&m);
  page.ok("openMenu");
  EXPECT_EQ(page.arg("label", "logout"), json_text("Logout (<b>Ann</b> (@ann))"));
  // The menu follows a logout once asked to render again.
  m.local["access_token"] = "";
  // The state was changed behind the page's back, so the menu has to be closed and opened to be
  // built again. The user's details are still stored, which shows that the missing token alone
  // brings login back.
  page.ok("closeMenu");
  page.ok("openMenu");
  EXPECT_EQ(page.arg("label", "login"), json_text("Login"));
}

TEST(IndexSettingsPageTest, EveryControlIsNamedWithTheMenuOpen) {
  MainWindow m = ready_window();
  m.sound_inputs = {"Mic A"};
  m.options["direct-server"] = "Y";
  Page page(&m);
  page.ok("openMenu");
  // names() returns the start of the HTML of each control without a name, so a failure prints the
  // culprits. Only a button's own text counts as a name; inputs and menu entries need an
  // aria-label.
  EXPECT_EQ(page.ok("names"), "[]");
  for (const char* dialog : {"custom-server", "whitelist", "socks5-server"}) {
    page.ok("openMenu");
    page.arg("pick", dialog);
    EXPECT_EQ(page.ok("names"), "[]") << dialog;
  }
}

// The page with its menu open, as painted with option "allow-darktheme" as given: first the
// page alone, then until the menu shows over it. The screen can lag the page by a frame, so each
// look changes one pixel of the test's own first.
std::string painted_menu(const std::string& theme, const std::string& path) {
  // A fresh window and page for each theme, so nothing carries over from one picture to the next.
  MainWindow m = ready_window();
  m.sound_inputs = {"Mic A"};
  m.options["allow-darktheme"] = theme;
  Page page(&m);
  std::string before;
  // A window not painted yet has few colours, so more than 20 is taken as a sign that the page is
  // on the screen. Without this wait, the page's own first painting would count as a difference
  // made by the menu.
  EXPECT_TRUE(pump_until([&] {
    page.ok("nudge");
    before = screenshot(path + ".before");
    return colours(before) > 20;
  })) << colours(before);
  // Opened only after the first picture is taken, as the comparison below needs one without the
  // menu.
  page.ok("openMenu");
  // The menu lies inside the window, below its anchor, tall enough for its entries.
  EXPECT_EQ(page.ok("menuBox"), "true");
  std::string shot;
  EXPECT_TRUE(pump_until([&] {
    page.ok("nudge");
    shot = screenshot(path);
    // At least 60,000 pixels must have changed, an area of 200 by 300, far more than the single
    // pixel nudge() alters.
    return differing_pixels(before, shot) > 200u * 300u;
  })) << differing_pixels(before, shot);
  // The helper picture goes, and the one at path stays for the caller, which gets its name back.
  std::remove((path + ".before").c_str());
  return shot;
}

TEST(IndexSettingsPageTest, MenuPaintsLightAndDark) {
  // painted_menu is handed over as a function, so its parameters, the theme's option value and
  // then the path, must keep their order.
  expect_themes_paint_differently("settings-menu", painted_menu);
}

}  // namespace
}  // namespace libquorvane::ui

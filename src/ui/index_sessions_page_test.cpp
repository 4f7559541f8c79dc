// ctest-label: integration
// The main window's session lists, address book and account in the real engine, on the page
// composed as the program composes it, with a window handler that answers from a state the test
// sets and records what the page asked for. The page's timers are fake, so the polls of the HTTP
// jobs, the LAN refreshes and the re-render delays run when a test says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui {
namespace {

using nlohmann::json;

// Nothing in this file assigns this pointer: its address goes to add_page_test_environment below.
// Code that reads it, such as methods() and Page, therefore belongs inside test bodies and not in
// static initialisers.
const qv_engine_api* g_api = nullptr;

// Held in a namespace-scope variable so that the registration runs during static initialisation,
// before any test starts. No code reads the variable, hence maybe_unused.
[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

constexpr const char* kFakeTimers = kPageFakeTimers;

// The tests call these functions by name with a JSON array of arguments, so each has to return
// something JSON can carry; those with nothing to tell return true. q, boxButton, timers,
// runTimers and hashCode are used here but defined outside this block. settle() runs three rounds
// of timers, so that work started by a callback in one round can finish in a later one. Inside the
// raw string a closing parenthesis directly followed by a double quote would end the literal.
constexpr const char* kProbes = R"(<script>
// A page function whose answer is nothing.
function call(name) { window[name].apply(null, Array.from(arguments).slice(1)); return true; }
function click(s) { q(s).click(); return settle(); }
function fieldValue(n) { return q('#msgbox [name="' + n + '"]').value; }
function settle() { for (var i = 0; i < 3; ++i) runTimers(); return true; }
function tabs() {
  return Array.from(document.querySelectorAll('.sessions-tab')).map(function (t) {
    return t.id + (t.classList.contains('active') ? '*' : ''); });
}
// A tab clicked: whether the content is hidden, then after 60 ms, then the tab widths 30 ms later.
function tabSteps(type) {
  q('#sessions-tab-' + type).click();
  var c = function () { return q('#sessions-content').style.visibility; };
  var steps = [c()];
  runTimers();
  steps.push(c());
  runTimers();
  steps.push(Array.from(document.querySelectorAll('.sessions-tab')).map(function (t) { return t.style.maxWidth; }).join(' '));
  return steps;
}
function clickTab(type) { q('#sessions-tab-' + type).click(); return settle(); }
function cardList() { return Array.from(document.querySelectorAll('#sessions-content .session')); }
// Each card: what it shows, its tooltip and the colour of its tile or platform square.
function cards() {
  return cardList().map(function (c) {
    var tile = c.classList.contains('tile');
    return {name: c.querySelector('.name').textContent, user: c.querySelector('.user').textContent,
            title: c.title, colour: tile ? c.style.backgroundColor : c.querySelector('.platform').style.backgroundColor,
            style: tile ? 'tile' : 'list'};
  });
}
function shown() {
  var e = q('#sessions-content');
  return e.querySelector('.empty-list') ? 'Empty' : cards().map(function (c) { return c.name; });
}
function foreignMarkup() { return q('#sessions-content').querySelectorAll('b, img, i, script').length; }
function menuOf(i) {
  cardList()[i].querySelector('.session-menu').click();
  return Array.from(q('#remote-context').children).map(function (li) {
    if (li.tagName == 'HR') return '-';
    return li.id + (li.classList.contains('selected') ? '*' : '');
  });
}
function menuLabel(id) { return q('.session-context #' + id).textContent; }
function choose(i, id) { menuOf(i); q('#remote-context #' + id).click(); return settle(); }
function search(text) {
  var f = q('#search-id');
  f.value = text;
  f.dispatchEvent(new Event('input', {bubbles: true}));
  return shown();
}
function clearShown() {
  q('.search-id').dispatchEvent(new MouseEvent('mouseenter'));
  return q('#clear-search').style.display != 'none';
}
function dblclick(i) { cardList()[i].dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true; }
function box() {
  var b = document.querySelector('#msgbox .box');
  if (!b) return null;
  return {title: b.querySelector('.caption').textContent, text: b.querySelector('.content').textContent,
          error: b.querySelector('#error').textContent};
}
function fill(name, value) {
  var i = document.querySelector('#msgbox [name="' + name + '"]');
  i.value = value;
  return box();
}
function press(label) { boxButton(label).click(); settle(); return box(); }
function boxChips() {
  return Array.from(document.querySelectorAll('#msgbox .tag')).map(function (t) {
    return t.textContent + (t.classList.contains('active') ? '*' : ''); });
}
function clickBoxChip(text) {
  Array.from(document.querySelectorAll('#msgbox .tag')).filter(function (t) { return t.textContent == text; })[0].click();
  return boxChips();
}
function chips() {
  return Array.from(document.querySelectorAll('#ab-tags .tag')).map(function (t) {
    return t.textContent + (t.classList.contains('active') ? '*' : ''); });
}
function chip(text) {
  return Array.from(document.querySelectorAll('#ab-tags .tag')).filter(function (t) { return t.textContent == text; })[0];
}
function clickChip(text) { chip(text).click(); settle(); return chips(); }
function removeChip(text) {
  chip(text).dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true}));
  q('#tag-context #remove-tag').click();
  return settle();
}
function abMenu(id) { q('#ab-menu').click(); q('#ab-context #' + id).click(); return settle(); }
function abView() {
  var e = q('#sessions-content .address-book');
  if (!e) return null;
  return {links: Array.from(e.querySelectorAll('.link')).map(function (l) { return l.textContent; }),
          progress: !!e.querySelector('.progress'), error: (e.querySelector('.ab-error') || {}).textContent || ''};
}
function clickLink(text) {
  Array.from(document.querySelectorAll('#sessions-content .link')).filter(function (l) { return l.textContent == text; })[0].click();
  return settle();
}
function pending() { return timers.filter(function (t) { return !t.cancelled && !t.ran; }).map(function (t) { return t.ms; }); }
function names() {
  return Array.from(document.querySelectorAll('input, textarea, button, [role="button"], [role="link"], [role^="menuitem"], [role="tab"]'))
      .filter(function (e) { return !(e.getAttribute('aria-label') || (e.tagName == 'BUTTON' ? e.textContent : '')).trim(); })
      .map(function (e) { return e.outerHTML.substring(0, 80); });
}
function dark(on) { document.documentElement.classList.toggle('darktheme', on); return true; }
function hashes(list) { return list.map(hashCode); }
</script>)";

// The fake timers and the probes are handed to the composer together, because the probes call
// runTimers and read the timers list.
std::string sessions_page() { return compose_test_page(PELVANTOR_UI_DIR, kFakeTimers, kProbes); }

// One recorded post_request. The member order matters, as the recorder fills it by position: URL,
// header, then the body already parsed, although the page passes the body before the header.
struct Post {
  std::string url, header;
  json body;
};

// What the handler answers, and what the page asked of it.
struct MainWindow {
  // Keyed by handler method name, so flags["is_installed"] is what the page gets from
  // is_installed.
  std::map<std::string, bool> flags;
  // A key that was never set reads as an empty string, because the lookups go through operator[].
  // In peer_options the ID and the option name form one key, for example
  // "444555666|force-always-relay".
  std::map<std::string, std::string> texts, options, local, peer_options;  // peer: "id|key"
  // Newest session first. Each row has five fields in a fixed order: ID, user name, host name,
  // platform, alias.
  std::vector<std::vector<std::string>> recent;
  // The answer of get_peer by ID, in the same five fields as a recent session.
  std::map<std::string, std::vector<std::string>> peers;
  std::vector<std::string> fav;
  std::set<std::string> with_password;
  // One slot serves every request, and each new post overwrites it. A test must therefore set the
  // answer after the page has posted, never before, and a second post discards an answer that was
  // not polled yet.
  std::string job;  // get_async_job_status: " " from a post until the test answers
  // The answer of verify_login whatever its arguments are; a test sets it to false to play a
  // server whose verifier is refused.
  bool verified = true;
  // One text line per recorded call, in call order: the method name followed by its arguments.
  // Requests are kept apart in posts, so a test can compare the whole list without them.
  std::vector<std::string> calls;
  std::vector<Post> posts;
};

// Builds the handler's method table. The lambdas keep the raw pointer and look at the state when
// the page calls, so a test can change the window in mid-run and see it at the next call. It also
// means that the MainWindow must outlive the page; the tests declare it first for that reason.
std::vector<Method> methods(MainWindow* m) {
  const qv_engine_api* api = g_api;
  std::vector<Method> out;
  using K = ArgKind;
  // Turns a call into the line that tests compare, such as "new_remote 111222333 connect false".
  // Arguments that are neither strings nor booleans are left out, and an empty string still adds
  // its space, so clearing an option gives a line that ends in a blank.
  auto line = [](std::string name, const std::vector<Arg>& a) {
    for (const Arg& x : a) {
      if (auto* s = std::get_if<std::string>(&x)) name += " " + *s;
      if (auto* b = std::get_if<bool>(&x)) name += *b ? " true" : " false";
    }
    return name;
  };
  // std::get throws if the argument is not a string and the index is not checked, so use it just
  // for positions that the method declares as kString.
  auto text = [](const std::vector<Arg>& a, size_t i) { return std::get<std::string>(a[i]); };
  add_main_window_state_methods(api, out, &m->flags, &m->texts);
  add_flag_methods(api, out, &m->flags, {"has_valid_2fa"});
  add_granted_permissions(api, out);
  // The method names double as keys of texts. A test that replaces texts["get_lan_peers"] changes
  // what the next refresh of the LAN tab receives.
  add_text_methods(api, out, &m->texts,
                   {"get_api_server", "get_uuid", "get_login_device_info", "get_lan_peers"});
  add_main_window_changes(out, &m->calls, line);
  // These calls are written down and have no further effect on the state: remove_peer leaves the
  // row in recent, and set_option does not reach options. Card indexes thus stay valid after a
  // removal in the tests.
  add_recorded_methods(out, &m->calls,
                       {{"remove_peer", {K::kString}},
                        {"forget_password", {K::kString}},
                        {"remove_discovered", {K::kString}},
                        {"send_wol", {K::kString}},
                        {"set_option", {K::kString, K::kString}},
                        {"discover", {}}},
                       line);
  out.push_back({"check_mouse_time", {}, [](const std::vector<Arg>&) { return Value(); }});
  // The translation answers with the key itself, so the texts the tests expect are the
  // untranslated keys, such as "whitelist_sep" or "api_server_connection_tip".
  out.push_back({"t", {K::kString}, [api, text](const std::vector<Arg>& a) {
                   return Value::text(api, text(a, 0));
                 }});
  out.push_back({"get_option", {K::kString}, [m, api, text](const std::vector<Arg>& a) {
                   return Value::text(api, m->options[text(a, 0)]);
                 }});
  out.push_back({"get_builtin_option", {K::kString}, [api](const std::vector<Arg>&) {
                   return Value::text(api, "");
                 }});
  // No option is fixed in this window, whatever its name.
  out.push_back({"is_option_fixed", {K::kString}, [api](const std::vector<Arg>&) {
                   return Value::boolean(api, false);
                 }});
  out.push_back({"get_local_option", {K::kString}, [m, api, text](const std::vector<Arg>& a) {
                   return Value::text(api, m->local[text(a, 0)]);
                 }});
  out.push_back(
      {"set_local_option", {K::kString, K::kString}, [m, line, text](const std::vector<Arg>& a) {
         // The value is stored as well as recorded, so the page reads back its own writes and a
         // test can check either the final value or the order of calls.
         m->local[text(a, 0)] = text(a, 1);
         m->calls.push_back(line("set_local_option", a));
         return Value();
       }});
  out.push_back(
      {"get_peer_option", {K::kString, K::kString}, [m, api, text](const std::vector<Arg>& a) {
         return Value::text(api, m->peer_options[text(a, 0) + "|" + text(a, 1)]);
       }});
  out.push_back({"set_peer_option",
                 {K::kString, K::kString, K::kString},
                 [m, line, text](const std::vector<Arg>& a) {
                   // Switching an option off stores an empty string, which get_peer_option then
                   // answers exactly as it answers an option that was never set.
                   m->peer_options[text(a, 0) + "|" + text(a, 1)] = text(a, 2);
                   m->calls.push_back(line("set_peer_option", a));
                   return Value();
                 }});
  out.push_back(
      {"get_fav", {}, [m, api](const std::vector<Arg>&) { return texts_value(api, m->fav); }});
  // The list arrives as an engine value. Its debug text has to be valid JSON, since json::parse
  // throws otherwise, and the same text is what the recorded line shows. The favourites are
  // replaced as a whole, so the next get_fav sees the change.
  out.push_back({"store_fav", {K::kValue}, [m, api](const std::vector<Arg>& a) {
                   const std::string list = debug_text(api, std::get<const qv_value*>(a[0]));
                   m->fav = json::parse(list).get<std::vector<std::string>>();
                   m->calls.push_back("store_fav " + list);
                   return Value();
                 }});
  // An unknown ID still gets a full row of five fields, with the ID first and the rest empty, so
  // the page never has to deal with a shorter one.
  out.push_back({"get_peer", {K::kString}, [m, api, text](const std::vector<Arg>& a) {
                   auto p = m->peers.find(text(a, 0));
                   return texts_value(api,
                                      p == m->peers.end()
                                          ? std::vector<std::string>{text(a, 0), "", "", "", ""}
                                          : p->second);
                 }});
  // Builds an array of rows anew at each call, so a session that a test inserts later appears the
  // next time the page asks.
  out.push_back({"get_recent_sessions", {}, [m, api](const std::vector<Arg>&) {
                   Value array{api, api->value_array()};
                   for (size_t i = 0; i < m->recent.size(); ++i) {
                     Value row = texts_value(api, m->recent[i]);
                     // The cast is there because get() hands out a const pointer while the setter
                     // changes the array.
                     api->value_set_at(const_cast<qv_value*>(array.get()), i, row.get());
                   }
                   return array;
                 }});
  out.push_back({"peer_has_password", {K::kString}, [m, api, text](const std::vector<Arg>& a) {
                   return Value::boolean(api, m->with_password.count(text(a, 0)) > 0);
                 }});
  out.push_back(
      {"post_request", {K::kString, K::kString, K::kString}, [m, text](const std::vector<Arg>& a) {
         // The page passes URL, body, header; the record wants URL, header, body, hence the
         // indexes 0, 2, 1. A body that is not JSON makes json::parse throw, so every request of
         // the page has to carry JSON, if just an empty object.
         m->posts.push_back({text(a, 0), text(a, 2), json::parse(text(a, 1))});
         // A single blank means "still running" to the page. Resetting it here keeps the answer to
         // the previous request from being taken for the answer to this one.
         m->job = " ";
         return Value();
       }});
  // Reading does not use the answer up: it stays until the next post or until the test changes it.
  out.push_back({"get_async_job_status", {}, [m, api](const std::vector<Arg>&) {
                   return Value::text(api, m->job);
                 }});
  out.push_back(
      {"verify_login", {K::kString, K::kString}, [m, api, line](const std::vector<Arg>& a) {
         // Recorded before answering, so a test can see which verifier and which token were
         // checked together, for example "verify_login v1 tok-1".
         m->calls.push_back(line("verify_login", a));
         return Value::boolean(api, m->verified);
       }});
  // Hands the ID back unchanged, so the calls recorded after a connect carry the card's own ID.
  out.push_back({"handle_relay_id", {K::kString}, [api, text](const std::vector<Arg>& a) {
                   return Value::text(api, text(a, 0));
                 }});
  out.push_back({"get_connect_status", {}, [api](const std::vector<Arg>&) {
                   return connect_status_value(api, 1, true, "123456789");
                 }});
  add_still_window_methods(api, out);
  return out;
}

// A loaded page bound to one window state. Whatever the page reads while loading, such as the
// stored tab, the token or the flags, must be set in the MainWindow before this object is made.
struct Page : TestPage {
  explicit Page(MainWindow* m) : TestPage(g_api, methods(m), sessions_page()) {
    ok("tabs");  // once the page has loaded and made its first requests
  }
  // Parses the JSON text that ok() returns. Tests that compare with ok() directly see that raw
  // text instead, which is why a string result is written there with its quotes, as in
  // R"("Empty")". Arguments are always given as a JSON array, even a single one.
  json js(const std::string& fn, const std::string& args = "[]") {
    return json::parse(ok(fn, args));
  }
};

// An https address on purpose: the page refuses to send a password or token over plain http, which
// the login test checks by swapping this value.
constexpr const char* kApi = "https://api.example.net";

// The basic state, not logged in. The three sessions differ where the page has to decide
// something: an ID of digits without an alias, a row with markup in user, host and alias, and an
// ID that is not a number.
MainWindow window_with_sessions() {
  MainWindow m;
  m.texts["get_id"] = "123456789";
  m.texts["get_uuid"] = "dXVpZA==";
  m.texts["get_app_name"] = "Pelvantor";
  m.texts["get_api_server"] = kApi;
  m.texts["get_login_device_info"] = R"({"os":"linux","type":"client","name":"desk"})";
  m.texts["is_remote_modify_enabled_by_control_permissions"] = "true";
  m.flags["is_installed"] = true;
  m.recent = {{"111222333", "alice", "alpha-host", "Linux", ""},
              {"444555666", "<b>bob</b>", "<i>beta</i>", "Windows", "<img src=x onerror=alert(1)>"},
              {"peer-x", "carol", "Gamma-Host", "Mac OS", ""}};
  m.peers["777888999"] = {"777888999", "dave", "delta", "Android", "Dave's phone"};
  // This ID is not among the recent sessions, so the favourites tab can show its alias just by
  // asking get_peer.
  m.fav = {"777888999"};
  // One entry is an object and the other an array, the two forms in which the page accepts a
  // discovered peer.
  m.texts["get_lan_peers"] =
      R"([{"id":"55501","username":"lan-user","hostname":"lan-host","platform":"Linux"},)"
      R"(["55502","u2","h2","Windows",""]])";
  return m;
}

// The page's colour of a card: the hash of ID + platform, its green halved, at 50 %.
std::string card_colour(const std::u16string& key) {
  // The seed. For the key "a" the loop gives 31 * 5120 + 97 = 158817, and the colour below becomes
  // "rgba(2, 108, 97, 0.5)".
  int32_t hash = 5120;
  // Computed in unsigned arithmetic, where overflow wraps by definition; signed overflow would be
  // undefined in C++. The cast back gives the signed 32-bit value the script works with.
  for (char16_t c : key) hash = int32_t(uint32_t(c) + uint32_t(31) * uint32_t(hash));
  // The remainder can be negative. The masks take its low bits in two's complement, so the parts
  // still fall into range: -1 would give 255, 127 and 255. The mask 0x7F keeps green at 127 or
  // less.
  const int32_t h = hash % 16777216;
  return "rgba(" + std::to_string((h >> 16) & 0xFF) + ", " + std::to_string((h >> 8) & 0x7F) +
         ", " + std::to_string(h & 0xFF) + ", 0.5)";
}

// Compares the page's hashCode with the same rule written in C++, over strings chosen to reach its
// edges.
TEST(IndexSessionsPageTest, HashCodeStartsFromItsSeedAndWrapsAsTheScriptDoes) {
  MainWindow m = window_with_sessions();
  Page page(&m);
  // Each value by the rule: seed 5120, then hash = code unit + 31 * hash in 32 bits, and the
  // remainder by 2^24 keeps the dividend's sign.
  const std::vector<std::u16string> keys = {u"",
                                            u"a",
                                            u"111222333Linux",
                                            u"peer-xMac OS",
                                            u"\u00e9\u4e2d",
                                            u"\U0001F600",
                                            std::u16string(300, u'z')};
  std::vector<int32_t> expected;
  for (const auto& k : keys) {
    int32_t hash = 5120;
    for (char16_t c : k) hash = int32_t(uint32_t(c) + uint32_t(31) * uint32_t(hash));
    expected.push_back(hash % 16777216);
  }
  // These two values are worked out without the loop, so the loop above is itself checked: the
  // bare seed, and 158720 + 97 = 158817 for "a".
  EXPECT_EQ(expected[0], 5120);
  EXPECT_EQ(expected[1], 5120 * 31 + 97);
  // The same strings in the same order as keys, here in UTF-8 because they travel as JSON.
  const json list = {"",
                     "a",
                     "111222333Linux",
                     "peer-xMac OS",
                     "\u00e9\u4e2d",
                     "\U0001F600",
                     std::string(300, 'z')};
  // The extra array makes the whole list one argument of hashes(); without it each string would
  // become an argument of its own.
  const json got = page.js("hashes", json::array({list}).dump());
  EXPECT_EQ(got, json(expected));
  // Guards the test data and not the page: if no key gave a negative hash, the rule about the
  // remainder's sign would go untested.
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](int32_t h) { return h < 0; }))
      << "no case with a negative hash";
}

// Walks through the recent, favourites and LAN tabs and then the list style, in one page. The
// steps build on each other, since the page keeps its tab and style between them.
TEST(IndexSessionsPageTest, TabsFillFromTheHandlerAndShowMarkupAsText) {
  MainWindow m = window_with_sessions();
  Page page(&m);
  // The asterisk is added by the probe and marks the active tab; with nothing stored this is the
  // recent tab.
  EXPECT_EQ(page.js("tabs"), json({"sessions-tab-recent*", "sessions-tab-fav", "sessions-tab-lan",
                                   "sessions-tab-ab"}));
  const json recent = page.js("cards");
  ASSERT_EQ(recent.size(), 3u);
  // A numeric ID is shown in groups of three counted from the right, so "55501" further down
  // becomes "55 501". An ID with other characters, such as "peer-x", stays whole.
  EXPECT_EQ(recent[0]["name"], "111 222 333");
  EXPECT_EQ(recent[0]["user"], "alice@alpha-host");
  // The tooltip is empty when the ID is already the card's name. With an alias as the name, the
  // tooltip is where the ID can still be read, as for the second card.
  EXPECT_EQ(recent[0]["title"], "");
  EXPECT_EQ(recent[0]["style"], "tile");
  EXPECT_EQ(recent[0]["colour"], card_colour(u"111222333Linux"));
  EXPECT_EQ(recent[1]["name"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(recent[1]["user"], "<b>bob</b>@<i>beta</i>");
  EXPECT_EQ(recent[1]["title"], "ID: 444555666");
  EXPECT_EQ(recent[2]["name"], "peer-x");
  // Counts b, img, i and script elements inside the list. Zero means that the names with markup
  // went in as text and created no elements.
  EXPECT_EQ(page.ok("foreignMarkup"), "0");

  // Favourites: the IDs expanded with get_peer. A tab change hides the content for 60 ms; the
  // tab widths follow.
  const json steps = page.js("tabSteps", R"(["fav"])");
  // The three steps are the visibility right after the click, the visibility after one round of
  // timers, and the widths after the next round.
  EXPECT_EQ(steps[0], "hidden");
  EXPECT_EQ(steps[1], "");
  EXPECT_NE(steps[2].get<std::string>().find("px"), std::string::npos) << steps;
  // The chosen tab is stored as a local option, from which a later start of the page picks its
  // first tab.
  EXPECT_EQ(m.local["show-sessions-type"], "fav");
  EXPECT_EQ(page.js("shown"), json({"Dave's phone"}));
  EXPECT_EQ(page.js("cards")[0]["title"], "ID: 777888999");

  // LAN: a discovery and 14 refreshes 300 ms apart; both entry forms.
  m.calls.clear();
  page.ok("clickTab", R"(["lan"])");
  // The discovery comes before the storing of the tab, and the comparison is exact, so an
  // additional call or another order fails here.
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"discover", "set_local_option show-sessions-type lan"}));
  EXPECT_EQ(page.js("shown"), json({"55 501", "55 502"}));
  // Runs out the refreshes started by the click on the tab. Twenty rounds are more than the
  // fourteen refreshes, so the count below begins with none left over.
  for (int i = 0; i < 20; ++i) page.ok("runTimers");
  m.calls.clear();
  m.texts["get_lan_peers"] = R"([["55503","u3","<script>x</script>","Linux",""]])";
  page.ok("call", R"(["discover"])");
  int refreshes = 0;
  for (int i = 0; i < 20; ++i) {
    const json ran = page.js("runTimers");
    // runTimers returns the delays of the timers it ran; those of 300 ms are the refreshes.
    // Counting over 20 rounds, not 14, is what would reveal a fifteenth.
    refreshes += std::count(ran.begin(), ran.end(), 300);
  }
  EXPECT_EQ(refreshes, 14);
  // The refreshes read the list of peers again without starting another discovery.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"discover"}));
  EXPECT_EQ(page.js("cards")[0]["user"], "u3@<script>x</script>");
  EXPECT_EQ(page.ok("foreignMarkup"), "0");
  // A reply that is not JSON is an empty list.
  m.texts["get_lan_peers"] = "not json";
  // Going to another tab and back makes the page read the changed reply.
  page.ok("clickTab", R"(["recent"])");
  page.ok("clickTab", R"(["lan"])");
  EXPECT_EQ(page.ok("shown"), R"("Empty")");

  // The list style: the platform square takes the colour; the choice is stored per tab.
  page.ok("clickTab", R"(["recent"])");
  page.ok("click", R"(["#sessions-style-list"])");
  page.ok("settle");
  // The option name begins with the tab's type, which is how each tab keeps a style of its own.
  EXPECT_EQ(m.local["recent-sessions-style"], "list");
  const json listed = page.js("cards");
  EXPECT_EQ(listed[0]["style"], "list");
  EXPECT_EQ(listed[0]["colour"], card_colour(u"111222333Linux"));
  // The probe lists inputs, buttons, links, menu items and tabs that have no accessible name, so
  // an empty list is the passing result.
  EXPECT_EQ(page.ok("names"), "[]");
}

// Arguments are the bar's width, the number of tabs, the length of this label and the length of
// all labels. The first case is (464 - 16 * 4) * 15 / 48 = 125.
TEST(IndexSessionsPageTest, TabWidthsShareTheBarByLabelLength) {
  MainWindow m = window_with_sessions();
  Page page(&m);
  // (w - 16 n) * length / total, or 36 px when that is negative.
  EXPECT_EQ(page.ok("tabMaxWidth", "[464, 4, 15, 48]"), "125");
  // Here 64 - 16 * 4 is exactly 0. Zero is not negative, so the width stays 0 and the fallback is
  // not used.
  EXPECT_EQ(page.ok("tabMaxWidth", "[64, 4, 15, 48]"), "0");
  // (40 - 64) * 15 / 48 = -7.5 is negative, so the fallback of 36 applies.
  EXPECT_EQ(page.ok("tabMaxWidth", "[40, 4, 15, 48]"), "36");
}

TEST(IndexSessionsPageTest, TheLanTabStartsWithADiscovery) {
  MainWindow m = window_with_sessions();
  // Set before the page is made, because the page picks its first tab while loading.
  m.local["show-sessions-type"] = "lan";
  Page page(&m);
  // Exactly one: restoring the stored tab must start a discovery just as a click does, but not
  // two.
  EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "discover"), 1);
  EXPECT_EQ(page.js("tabs")[2], "sessions-tab-lan*");
}

// Both flags are changed together, and the LAN and address book tabs are then missing. The stored
// tab is one of the missing ones, which brings in the fallback.
TEST(IndexSessionsPageTest, TabsFollowInstallationAndAccountFlags) {
  MainWindow m = window_with_sessions();
  m.flags["is_installed"] = false;
  m.flags["is_disable_ab"] = true;
  m.local["show-sessions-type"] = "lan";
  Page page(&m);
  // A stored tab that is not offered shows the recent sessions; no discovery runs.
  EXPECT_EQ(page.js("tabs"), json({"sessions-tab-recent*", "sessions-tab-fav"}));
  // The fallback has to fill the list too, not just mark the tab as active.
  EXPECT_EQ(page.js("shown").size(), 3u);
  EXPECT_TRUE(std::find(m.calls.begin(), m.calls.end(), "discover") == m.calls.end());
}

// The address book as the server sends it, with the page logged in and on its tab.
MainWindow window_with_book() {
  MainWindow m = window_with_sessions();
  // With a token present the page asks for the current user as it loads, so the first post already
  // exists when the constructor returns.
  m.local["access_token"] = "tok-1";
  m.local["show-sessions-type"] = "ab";
  return m;
}
// The four peers differ in what they lack: one has alias and tags, one a host name and a tag, one
// just tags, and the last nothing but its ID. "lab" is on three of them, "work" and "home" on one
// each, so a filter or a removal gives a distinct result for each tag.
const json kBook = {{"tags", {"work", "home", "lab"}},
                    {"peers",
                     {{{"id", "1001"}, {"alias", "<b>srv</b>"}, {"tags", {"work", "lab"}}},
                      {{"id", "1002"}, {"hostname", "h2"}, {"tags", {"lab"}}},
                      {{"id", "1003"}, {"tags", {"lab", "home"}}},
                      {{"id", "1004"}}}}};

// Answers the user and the book requests that a page with a token starts.
void load_book(Page& page, MainWindow& m, const json& book = kBook) {
  // A failed ASSERT in a helper returns from the helper and not from the calling test, which then
  // goes on with a book that was not loaded.
  ASSERT_FALSE(m.posts.empty());
  ASSERT_EQ(m.posts.back().url, std::string(kApi) + "/api/currentUser");
  // The order is fixed: answer the user request, settle so that the page posts the book request,
  // and then answer that one. Giving both answers at once would lose the second, since the post
  // resets the job to a blank.
  m.job = R"({"name":"ann","verifier":"v1"})";
  page.ok("settle");
  // The book is JSON text inside a JSON string, so it is dumped once by itself and once more with
  // its envelope.
  m.job = json{{"data", book.dump()}, {"updated_at", "x"}}.dump();
  page.ok("settle");
}

// The search runs on the recent sessions first and then on the address book, whose rows come from
// the server and not from the handler.
TEST(IndexSessionsPageTest, SearchMatchesAliasIdUserAndHostInBothForms) {
  MainWindow m = window_with_sessions();
  m.local["access_token"] = "tok";
  Page page(&m);
  EXPECT_FALSE(page.js("clearShown").get<bool>());
  // The text is trimmed and compared without regard to case: "  GAMMA " finds the host
  // "Gamma-Host", while the card shows its ID as the name.
  EXPECT_EQ(page.js("search", R"(["  GAMMA "])"), json({"peer-x"}));
  EXPECT_TRUE(page.js("clearShown").get<bool>());
  // The search works on the plain ID: "222" is found in 111222333.
  EXPECT_EQ(page.js("search", R"(["222"])"), json({"111 222 333"}));
  // The match is on the user name here and on the alias in the next line. Both show the alias,
  // because that is the card's name.
  EXPECT_EQ(page.js("search", R"(["<b>"])"), json({"<img src=x onerror=alert(1)>"}));
  EXPECT_EQ(page.js("search", R"(["onerror"])"), json({"<img src=x onerror=alert(1)>"}));
  EXPECT_EQ(page.ok("search", R"(["nothing"])"), R"("Empty")");
  // The clear icon empties it.
  page.ok("click", R"(["#clear-search"])");
  EXPECT_EQ(page.js("shown").size(), 3u);
  // Each tab has its own search; the address book's peers match on the host name too.
  page.ok("clickTab", R"(["ab"])");
  load_book(
      page, m,
      {{"peers",
        {{{"id", "9001"}, {"hostname", "gamma-box"}}, {{"id", "9002"}, {"hostname", "other"}}}}});
  EXPECT_EQ(page.js("shown"), json({"9 001", "9 002"}));
  EXPECT_EQ(page.js("search", R"(["Gamma"])"), json({"9 001"}));
  page.ok("clickTab", R"(["recent"])");
  // The word "Gamma" typed in the address book would leave just one recent session, so three cards
  // prove that it was not carried over.
  EXPECT_EQ(page.js("shown").size(), 3u);
}

TEST(IndexSessionsPageTest, CardMenusOfferWhatTheTabAllowsAndCallTheHandler) {
  MainWindow m = window_with_sessions();
  // A stored password is what brings "forget-password" into the menu of the first card; the second
  // card, which has none, lacks it.
  m.with_password = {"111222333"};
  // The value "Y" switches the option on, and the menu then marks the item, shown by the probe as
  // an asterisk.
  m.peer_options["444555666|force-always-relay"] = "Y";
  Page page(&m);
  // The comparison covers the order as well as the content; "-" stands for a separator line.
  EXPECT_EQ(page.js("menuOf", "[0]"),
            json({"connect", "transfer", "tunnel", "force-always-relay", "wol", "-", "rename",
                  "remove", "forget-password", "add-fav"}));
  EXPECT_EQ(page.ok("menuLabel", R"(["connect"])"), R"("Connect")");
  EXPECT_EQ(page.js("menuOf", "[1]"), json({"connect", "transfer", "tunnel", "force-always-relay*",
                                            "wol", "-", "rename", "remove", "add-fav"}));
  // With an alias as the card's name, the menu names the ID that will be connected to. The first
  // card, without an alias, says just "Connect".
  EXPECT_EQ(page.ok("menuLabel", R"(["connect"])"), R"("Connect 444555666")");

  // A menu item chosen on a card and the exact calls it must lead to, in order.
  struct Case {
    int card;
    std::string item;
    std::vector<std::string> calls;
  };
  // The cases share one page and run in this order. "add-fav" puts the ID in front of the stored
  // favourite, and "remove-fav" on the same card works because that case came before it. The relay
  // item is a switch: it writes "Y" for the first card and an empty value for the second, where it
  // was already on.
  const std::vector<Case> cases = {
      {0, "connect", {"set_remote_id 111222333", "new_remote 111222333 connect false"}},
      {0, "transfer", {"set_remote_id 111222333", "new_remote 111222333 file-transfer false"}},
      {2, "tunnel", {"set_remote_id peer-x", "new_remote peer-x port-forward false"}},
      {0, "force-always-relay", {"set_peer_option 111222333 force-always-relay Y"}},
      {1, "force-always-relay", {"set_peer_option 444555666 force-always-relay "}},
      {2, "wol", {"send_wol peer-x"}},
      {0, "forget-password", {"forget_password 111222333"}},
      {0, "add-fav", {"store_fav [\"111222333\",\"777888999\"]"}},
      {0, "remove-fav", {"store_fav [\"777888999\"]"}},
      {2, "remove", {"remove_peer peer-x"}},
  };
  for (const Case& c : cases) {
    m.calls.clear();
    // Each case opens the menu afresh, so an item that depends on an earlier case is looked up in
    // the menu's present state.
    page.ok("choose", json::array({c.card, c.item}).dump());
    EXPECT_EQ(m.calls, c.calls) << c.item;
  }
  m.calls.clear();
  // A double click has to do exactly what the menu item "connect" does.
  page.ok("dblclick", "[1]");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"set_remote_id 444555666",
                                               "new_remote 444555666 connect false"}));

  // Rename: the old alias in the field; the same name changes nothing.
  m.peer_options["111222333|alias"] = "old";
  page.ok("choose", R"([0, "rename"])");
  EXPECT_EQ(page.js("box")["title"], "Rename");
  EXPECT_EQ(page.ok("fieldValue", R"(["name"])"), R"("old")");
  m.calls.clear();
  page.ok("press", R"(["OK"])");
  // OK with an unchanged name closes the dialog without writing the option.
  EXPECT_TRUE(m.calls.empty());
  page.ok("choose", R"([0, "rename"])");
  page.ok("fill", R"(["name", " <u>New</u> "])");
  page.ok("press", R"(["OK"])");
  // The blanks around the name are trimmed, while the markup is stored just as typed.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"set_peer_option 111222333 alias <u>New</u>"}));

  // Favourites hide "Remove" and offer "Remove from Favorites"; the LAN tab hides "Rename".
  page.ok("clickTab", R"(["fav"])");
  // No "add-fav" for a peer that is a favourite already, and no "forget-password" because this ID
  // has no stored password.
  EXPECT_EQ(page.js("menuOf", "[0]"), json({"connect", "transfer", "tunnel", "force-always-relay",
                                            "wol", "-", "rename", "remove-fav"}));
  page.ok("clickTab", R"(["lan"])");
  EXPECT_EQ(page.js("menuOf", "[0]"),
            json({"connect", "transfer", "tunnel", "force-always-relay", "wol", "-", "remove"}));
  m.calls.clear();
  page.ok("choose", R"([1, "remove"])");
  // On the LAN tab the same menu item calls remove_discovered and not remove_peer, so an entry
  // found in the network is dropped without touching the sessions.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"remove_discovered 55502"}));
}

// Follows one load from the token to the list: current user, verification, book. It then filters
// by tag and removes one.
TEST(IndexSessionsPageTest, AddressBookLoadsByPollingAndSavesTheWholeBook) {
  MainWindow m = window_with_book();
  Page page(&m);
  // onReady ran refreshCurrentUser: loading, the job polled every 100 ms while it is " ".
  ASSERT_EQ(m.posts.size(), 1u);
  EXPECT_EQ(m.posts[0].url, std::string(kApi) + "/api/currentUser");
  EXPECT_EQ(m.posts[0].header, "Authorization: Bearer tok-1");
  // The request identifies the device by ID and uuid; the token travels in the header alone.
  EXPECT_EQ(m.posts[0].body, json({{"id", "123456789"}, {"uuid", "dXVpZA=="}}));
  // Each round must run one 100 ms poll, and the number of posts must not grow: the page waits for
  // the pending job instead of asking again.
  for (int i = 0; i < 3; ++i) {
    const json ran = page.js("runTimers");
    EXPECT_NE(std::find(ran.begin(), ran.end(), 100), ran.end());
    EXPECT_EQ(m.posts.size(), 1u);
  }
  EXPECT_TRUE(page.js("abView")["progress"].get<bool>());
  m.job =
      R"({"name":"ann","display_name":"Ann","avatar":"https://x.example/a.png","verifier":"v1"})";
  page.ok("settle");
  EXPECT_NE(std::find(m.calls.begin(), m.calls.end(), "verify_login v1 tok-1"), m.calls.end());
  // Just the name and the display name are kept from this reply. The verifier is not stored, and
  // neither is the avatar given as a web address; the login test shows an embedded data: image
  // being kept.
  EXPECT_EQ(json::parse(m.local["user_info"]), json({{"name", "ann"}, {"display_name", "Ann"}}));
  ASSERT_EQ(m.posts.size(), 2u);
  EXPECT_EQ(m.posts[1].url, std::string(kApi) + "/api/ab/get");
  EXPECT_EQ(m.posts[1].body, json::object());
  EXPECT_EQ(m.posts[1].header, "Authorization: Bearer tok-1");
  // The reply needs no more than "data": here "updated_at" is missing, and the book loads all the
  // same.
  m.job = json{{"data", kBook.dump()}}.dump();
  page.ok("settle");
  EXPECT_EQ(page.js("shown"), json({"<b>srv</b>", "1 002", "1 003", "1 004"}));
  // Without a stored style the address book starts as a list, while the recent sessions start as
  // tiles.
  EXPECT_EQ(page.js("cards")[0]["style"], "list");
  EXPECT_EQ(page.ok("foreignMarkup"), "0");
  EXPECT_EQ(page.js("chips"), json({"work", "home", "lab"}));
  // Opens a card's menu first, so that the menu items are covered by the check for accessible
  // names.
  page.ok("menuOf", "[0]");
  EXPECT_EQ(page.ok("names"), "[]");

  // Tag selection filters and is stored; a chip clicked again unselects.
  EXPECT_EQ(page.js("clickChip", R"(["home"])"), json({"work", "home*", "lab"}));
  EXPECT_EQ(m.local["selected-tags"], "home");
  EXPECT_EQ(page.js("shown"), json({"1 003"}));
  page.ok("clickChip", R"(["work"])");
  // Stored in the order of the clicks and not in the order of the chips.
  EXPECT_EQ(m.local["selected-tags"], "home,work");
  // Two selected tags widen the result: a peer is shown if it has either of them, 1001 through
  // "work" and 1003 through "home".
  EXPECT_EQ(page.js("shown"), json({"<b>srv</b>", "1 003"}));
  page.ok("abMenu", R"(["unselect-tags"])");
  EXPECT_EQ(m.local["selected-tags"], "");
  EXPECT_EQ(page.js("shown").size(), 4u);

  // Removing a tag three peers carry: gone everywhere, in one save.
  const size_t before = m.posts.size();
  page.ok("removeChip", R"(["lab"])");
  // Three peers change, yet exactly one request may go out, carrying the whole book.
  ASSERT_EQ(m.posts.size(), before + 1);
  EXPECT_EQ(m.posts.back().url, std::string(kApi) + "/api/ab");
  // As in the server's reply, the book is sent as a string under "data" and needs a second parse.
  const json saved = json::parse(m.posts.back().body["data"].get<std::string>());
  EXPECT_EQ(saved["tags"], json({"work", "home"}));
  // Peers without a "tags" member are skipped, as the book's last peer never had one.
  for (const auto& p : saved["peers"])
    if (p.contains("tags")) {
      EXPECT_EQ(std::count(p["tags"].begin(), p["tags"].end(), "lab"), 0);
    }
  EXPECT_EQ(page.js("chips"), json({"work", "home"}));
}

// The edits run in sequence on one book, so each expected count and index depends on the steps
// before it.
TEST(IndexSessionsPageTest, AddIdAndTagSplitTheTextAndAddEachNewPieceOnce) {
  MainWindow m = window_with_book();
  Page page(&m);
  load_book(page, m);
  // The number of posts expected so far. It is raised within each ASSERT_EQ that expects a save,
  // and the places without a rise check that nothing was sent.
  size_t posts = m.posts.size();
  // Empty: nothing added, nothing saved.
  page.ok("abMenu", R"(["add-id"])");
  EXPECT_EQ(page.js("box")["title"], "Add ID");
  EXPECT_EQ(page.js("box")["text"], "whitelist_sep");
  // Nothing but separators: blanks, a line break, a comma and a semicolon leave no piece to add.
  // In these raw strings the backslash sequences are JSON escapes, decoded when the arguments are
  // parsed.
  page.ok("fill", R"(["text", " \n ,; "])");
  page.ok("press", R"(["OK"])");
  EXPECT_EQ(m.posts.size(), posts);
  // "1 2,2" and an ID already there: the peers 1 and 2 once each.
  page.ok("abMenu", R"(["add-id"])");
  page.ok("fill", R"(["text", "1 2,2;;1001\t"])");
  page.ok("press", R"(["OK"])");
  ASSERT_EQ(m.posts.size(), ++posts);
  json saved = json::parse(m.posts.back().body["data"].get<std::string>());
  // The text splits into 1, 2, 2 and 1001. The second 2 and the known 1001 are dropped, so 4 + 2 =
  // 6 peers, with the new ones at the end.
  EXPECT_EQ(saved["peers"].size(), 6u);
  EXPECT_EQ(saved["peers"][4], json({{"id", "1"}}));
  EXPECT_EQ(saved["peers"][5], json({{"id", "2"}}));
  page.ok("abMenu", R"(["add-tag"])");
  page.ok("fill", R"(["text", "<i>x</i>, work"])");
  page.ok("press", R"(["OK"])");
  ASSERT_EQ(m.posts.size(), ++posts);
  saved = json::parse(m.posts.back().body["data"].get<std::string>());
  // "work" was there already and is not added twice; the new tag goes to the end and keeps its
  // markup as text.
  EXPECT_EQ(saved["tags"], json({"work", "home", "lab", "<i>x</i>"}));
  EXPECT_EQ(page.js("chips"), json({"work", "home", "lab", "<i>x</i>"}));

  // The tag dialog marks the peer's tags; Cancel keeps them, OK stores the marked ones.
  page.ok("choose", R"([0, "edit-tag"])");
  EXPECT_EQ(page.js("box")["title"], "Edit Tag");
  EXPECT_EQ(page.js("boxChips"), json({"work*", "home", "lab*", "<i>x</i>"}));
  page.ok("clickBoxChip", R"(["work"])");
  page.ok("press", R"(["Cancel"])");
  // The click on "work" before Cancel must leave no trace. The dialog opened next therefore starts
  // from the stored tags, and the same click takes the mark off again.
  EXPECT_EQ(m.posts.size(), posts);
  page.ok("choose", R"([0, "edit-tag"])");
  page.ok("clickBoxChip", R"(["work"])");
  EXPECT_EQ(page.js("clickBoxChip", R"(["home"])"), json({"work", "home*", "lab*", "<i>x</i>"}));
  page.ok("press", R"(["OK"])");
  ASSERT_EQ(m.posts.size(), ++posts);
  saved = json::parse(m.posts.back().body["data"].get<std::string>());
  // "work" was unmarked and "home" marked, which leaves "home" and "lab" in the order of the
  // book's tags.
  EXPECT_EQ(saved["peers"][0]["tags"], json({"home", "lab"}));

  // Rename on the book: the book's alias and the peer option; remove drops it from the book.
  m.calls.clear();
  page.ok("choose", R"([1, "rename"])");
  page.ok("fill", R"(["name", "two"])");
  page.ok("press", R"(["OK"])");
  ASSERT_EQ(m.posts.size(), ++posts);
  saved = json::parse(m.posts.back().body["data"].get<std::string>());
  // The name goes to two places: into the book that is sent to the server and into the local peer
  // option checked next.
  EXPECT_EQ(saved["peers"][1]["alias"], "two");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"set_peer_option 1002 alias two"}));
  page.ok("choose", R"([1, "remove"])");
  ASSERT_EQ(m.posts.size(), ++posts);
  saved = json::parse(m.posts.back().body["data"].get<std::string>());
  // Six peers after the two additions, less the one removed here.
  EXPECT_EQ(saved["peers"].size(), 5u);
  // Removing from the book must not delete the local session data of that peer.
  EXPECT_TRUE(std::find(m.calls.begin(), m.calls.end(), "remove_peer 1002") == m.calls.end());
}

// The stored selection may name tags that the loaded book no longer has. They are dropped from the
// stored option too, since otherwise a filter without a chip to switch it off would remain.
TEST(IndexSessionsPageTest, ASelectedTagRemovedElsewhereLeavesTheSelection) {
  MainWindow m = window_with_book();
  m.local["selected-tags"] = "gone,home";
  Page page(&m);
  load_book(page, m);
  EXPECT_EQ(m.local["selected-tags"], "home");
  EXPECT_EQ(page.js("chips"), json({"work", "home*", "lab"}));
  EXPECT_EQ(page.js("shown"), json({"1 003"}));
}

TEST(IndexSessionsPageTest, TheNewestSessionUpdatesItsBookPeer) {
  MainWindow m = window_with_book();
  Page page(&m);
  load_book(page, m);
  const size_t posts = m.posts.size();
  // The newest session is 1001: names copied; the session without alias takes the book's.
  m.recent.insert(m.recent.begin(), {"1001", "root", "srv-host", "Linux", ""});
  // The page polls this flag through its timers, so the update starts with the next round and not
  // at once.
  m.flags["recent_sessions_updated"] = true;
  m.calls.clear();
  page.ok("runTimers");
  page.ok("settle");
  // All the copied fields go out in a single save.
  ASSERT_EQ(m.posts.size(), posts + 1);
  const json saved = json::parse(m.posts.back().body["data"].get<std::string>());
  EXPECT_EQ(saved["peers"][0]["username"], "root");
  EXPECT_EQ(saved["peers"][0]["hostname"], "srv-host");
  EXPECT_EQ(saved["peers"][0]["platform"], "Linux");
  EXPECT_EQ(saved["peers"][0]["alias"], "<b>srv</b>");
  // The alias also travels the other way: the session had none, so the book's alias is written to
  // the local peer option.
  EXPECT_NE(std::find(m.calls.begin(), m.calls.end(), "set_peer_option 1001 alias <b>srv</b>"),
            m.calls.end());
  // Nothing different: no save. A session alias wins over the book's.
  m.flags["recent_sessions_updated"] = false;
  page.ok("call", R"(["updateAbPeer"])");
  // Called directly with a book that matches the session by now, so the number of posts has to
  // stay the same.
  EXPECT_EQ(m.posts.size(), posts + 1);
  // Index 4 is the alias field of the row.
  m.recent[0][4] = "mine";
  page.ok("call", R"(["updateAbPeer"])");
  ASSERT_EQ(m.posts.size(), posts + 2);
  EXPECT_EQ(json::parse(m.posts.back().body["data"].get<std::string>())["peers"][0]["alias"],
            "mine");
}

TEST(IndexSessionsPageTest, LoginChecksItsFieldsAndRefusesPlainHttp) {
  MainWindow m = window_with_sessions();
  m.local["show-sessions-type"] = "ab";
  // A stored user without a token: the page counts as logged out, but the login dialog fills in
  // the name.
  m.local["user_info"] = R"({"name":"ann"})";
  Page page(&m);
  EXPECT_EQ(page.js("abView")["links"], json({"Login"}));
  page.ok("clickLink", R"(["Login"])");
  EXPECT_EQ(page.js("box")["title"], "Login");
  EXPECT_EQ(page.ok("fieldValue", R"(["username"])"), R"("ann")");
  EXPECT_EQ(page.ok("names"), "[]");
  page.ok("fill", R"(["username", "  "])");
  // A name of blanks counts as missing, and the name is checked before the password. The dialog
  // stays open with the error, so the next step can go on filling the same fields.
  EXPECT_EQ(page.js("press", R"(["OK"])")["error"], "Username missed");
  page.ok("fill", R"(["username", " ann "])");
  page.ok("fill", R"(["password", "   "])");
  EXPECT_EQ(page.js("press", R"(["OK"])")["error"], "Password missed");
  // Over http the password stays here.
  m.texts["get_api_server"] = "http://api.example.net";
  page.ok("fill", R"(["password", "pw"])");
  EXPECT_EQ(page.js("press", R"(["OK"])")["error"], "api_server_connection_tip");
  // A leading blank and capital letters must not get round the check, so the address has to be
  // trimmed and compared without regard to case.
  m.texts["get_api_server"] = " HTTP://api.example.net";
  EXPECT_EQ(page.js("press", R"(["OK"])")["error"], "api_server_connection_tip");
  // Checked after all the refused attempts: a single post here would mean that the password had
  // been sent.
  EXPECT_TRUE(m.posts.empty());
  // Neither does the token go over http.
  m.local["access_token"] = "tok";
  page.ok("call", R"(["refreshCurrentUser"])");
  page.ok("call", R"(["logout"])");
  page.ok("call", R"(["updateAb"])");
  EXPECT_TRUE(m.posts.empty());
  // Logging out clears the local token even though the request itself was not sent.
  EXPECT_EQ(m.local["access_token"], "");
}

// One page goes through failed logins, the e-mail code and the finished login, then a second
// factor. The address is changed in between and has to be set back for the later checks.
TEST(IndexSessionsPageTest, LoginWithPasswordAndCode) {
  MainWindow m = window_with_sessions();
  m.local["show-sessions-type"] = "ab";
  Page page(&m);
  page.ok("call", R"(["login"])");
  page.ok("settle");
  page.ok("fill", R"(["username", " ann "])");
  page.ok("fill", R"(["password", " pw "])");
  page.ok("press", R"(["OK"])");
  ASSERT_EQ(m.posts.size(), 1u);
  EXPECT_EQ(m.posts[0].url, std::string(kApi) + "/api/login");
  // No token exists yet, so the header is empty and not an "Authorization" line without a value.
  EXPECT_EQ(m.posts[0].header, "");
  // Name and password are sent trimmed. The device info, which the handler gives as text, has to
  // arrive as an object and not as a string.
  EXPECT_EQ(m.posts[0].body,
            json({{"username", "ann"},
                  {"password", "pw"},
                  {"id", "123456789"},
                  {"uuid", "dXVpZA=="},
                  {"type", "account"},
                  {"deviceInfo", {{"os", "linux"}, {"type", "client"}, {"name", "desk"}}}}));
  // The server's error, translated, in the box; a failed request prefixed with the address.
  m.job = R"({"error":"<b>Wrong</b> credentials"})";
  page.ok("settle");
  EXPECT_EQ(page.js("box")["error"], "<b>Wrong</b> credentials");
  page.ok("press", R"(["OK"])");
  m.job = "connection refused";
  page.ok("settle");
  // A reply that is not JSON is taken as a failed request and shown after the server's address. An
  // "error" member from the server, as above, is shown without it.
  EXPECT_EQ(page.js("box")["error"], std::string(kApi) + ", connection refused");
  m.texts["get_api_server"] = "https://quorvane.example";
  page.ok("press", R"(["OK"])");
  m.job = "connection refused";
  page.ok("settle");
  // With this address the same failure is shown without the prefix.
  EXPECT_EQ(page.js("box")["error"], "connection refused");
  m.texts["get_api_server"] = kApi;

  // An e-mail check: the code dialog with the hint.
  page.ok("press", R"(["OK"])");
  m.job = R"({"type":"email_check","secret":"s3","user":{"name":"ann2","email":"a***@x.org"}})";
  page.ok("settle");
  json b = page.js("box");
  EXPECT_EQ(b["title"], "Verification code");
  EXPECT_NE(b["text"].get<std::string>().find("Email: a***@x.org"), std::string::npos) << b;
  page.ok("fill", R"(["verification_code", " 12345 "])");
  // " 12345 " trims to five characters, one too few. No post is counted until the six-character
  // code is entered.
  EXPECT_EQ(page.js("press", R"(["OK"])")["error"], "Too short, at least 6 characters.");
  const size_t posts = m.posts.size();
  page.ok("fill", R"(["verification_code", "123456"])");
  page.ok("press", R"(["OK"])");
  ASSERT_EQ(m.posts.size(), posts + 1);
  // The user name is the one from the server's reply, "ann2", and not the "ann" typed before. The
  // secret is handed back unchanged, and the code goes into "verificationCode" while "tfaCode"
  // stays empty.
  EXPECT_EQ(m.posts.back().body,
            json({{"username", "ann2"},
                  {"id", "123456789"},
                  {"uuid", "dXVpZA=="},
                  {"type", "email_code"},
                  {"verificationCode", "123456"},
                  {"tfaCode", ""},
                  {"secret", "s3"},
                  {"deviceInfo", {{"os", "linux"}, {"type", "client"}, {"name", "desk"}}}}));
  m.job = R"({"error":"Code_invalid"})";
  page.ok("settle");
  EXPECT_EQ(page.js("box")["error"], "Code_invalid");
  page.ok("press", R"(["OK"])");
  m.job =
      R"({"access_token":"tok-9","user":{"name":"ann2","avatar":"data:image/png;base64,AAAA","status":1}})";
  page.ok("settle");
  // The probe returns null when no dialog is open, so the successful login has closed it.
  EXPECT_EQ(page.ok("box"), "null");
  EXPECT_EQ(m.local["access_token"], "tok-9");
  // An embedded image is kept as the avatar, and the numeric status stays a number.
  EXPECT_EQ(json::parse(m.local["user_info"]),
            json({{"name", "ann2"}, {"avatar", "data:image/png;base64,AAAA"}, {"status", 1}}));
  // After a login the book is fetched directly with the new token, without asking for the current
  // user first.
  EXPECT_EQ(m.posts.back().url, std::string(kApi) + "/api/ab/get");
  EXPECT_EQ(m.posts.back().header, "Authorization: Bearer tok-9");

  // A second factor: only the code field; the code goes as both codes.
  page.ok("call", R"(["on_2fa_check", {"tfa_type":"totp","secret":"s4","user":{"name":"ann3"}}])");
  page.ok("settle");
  b = page.js("box");
  // The reply for a second factor has no e-mail address, so the hint must be absent and not shown
  // empty.
  EXPECT_EQ(b["text"].get<std::string>().find("Email"), std::string::npos) << b;
  page.ok("fill", R"(["verification_code", "654321"])");
  page.ok("press", R"(["OK"])");
  EXPECT_EQ(m.posts.back().body["tfaCode"], "654321");
  EXPECT_EQ(m.posts.back().body["verificationCode"], "654321");
}

// Goes through the ways a reply can fail, with the view after each, and ends with a logout. Most
// steps start from the "Retry" link left by the step before.
TEST(IndexSessionsPageTest, CurrentUserFailuresAndLogout) {
  MainWindow m = window_with_book();
  m.local["user_info"] = R"({"name":"ann"})";
  m.local["selected-tags"] = "work";
  Page page(&m);
  // An invalid token logs out here and shows the error with "Retry"... which has no token now.
  m.job = R"({"error":"Invalid token"})";
  page.ok("settle");
  // The token, the user and the tag selection go together, so nothing of the old account remains
  // for the next login.
  EXPECT_EQ(m.local["access_token"], "");
  EXPECT_EQ(m.local["user_info"], "");
  EXPECT_EQ(m.local["selected-tags"], "");
  // Without a token there is nothing to retry with, so the view offers "Login" here, while
  // failures that keep the token offer "Retry".
  EXPECT_EQ(page.js("abView")["links"], json({"Login"}));
  // An old server: the update text and "Retry", which asks again.
  m.local["access_token"] = "tok-2";
  // The reply below is well formed; it is the refused verifier that makes the page ask for a
  // server update.
  m.verified = false;
  page.ok("call", R"(["refreshCurrentUser"])");
  m.job = R"({"name":"ann","verifier":"old"})";
  page.ok("settle");
  json view = page.js("abView");
  EXPECT_EQ(view["error"], "Please update your self-hosting server Pro to latest version");
  EXPECT_EQ(view["links"], json({"Retry"}));
  const size_t posts = m.posts.size();
  page.ok("clickLink", R"(["Retry"])");
  ASSERT_EQ(m.posts.size(), posts + 1);
  m.job = "timed out <b>";
  page.ok("settle");
  EXPECT_EQ(page.js("abView")["error"], "timed out <b>");
  // A reply that is JSON but no object is a failure too.
  page.ok("clickLink", R"(["Retry"])");
  // Parses as JSON, so a check for parse errors alone would let it through. The raw reply becomes
  // the error text.
  m.job = "[1,2]";
  page.ok("settle");
  EXPECT_EQ(page.js("abView")["error"], "[1,2]");
  // The book's load failing keeps the book empty.
  m.verified = true;
  page.ok("clickLink", R"(["Retry"])");
  // This time the user request succeeds, which makes the page post the book request; its failure
  // is then answered separately.
  m.job = R"({"name":"ann","verifier":"v"})";
  page.ok("settle");
  m.job = R"({"error":"No such book"})";
  page.ok("settle");
  EXPECT_EQ(page.js("abView")["error"], "No such book");
  // Logout: the request goes, the local state is gone at once; a failure opens a box.
  page.ok("call", R"(["logout"])");
  EXPECT_EQ(m.posts.back().url, std::string(kApi) + "/api/logout");
  EXPECT_EQ(m.posts.back().header, "Authorization: Bearer tok-2");
  // Checked while the logout job is still pending: the local state must not wait for the server's
  // answer.
  EXPECT_EQ(m.local["access_token"], "");
  EXPECT_EQ(page.js("abView")["links"], json({"Login"}));
  m.job = "network down";
  page.ok("settle");
  // A failed logout opens a dialog, since the view already shows "Login" and has no place for the
  // error.
  EXPECT_EQ(page.js("box")["title"], "Error");
  EXPECT_EQ(page.js("box")["text"], "network down");
  // Every request went to the configured server.
  for (const Post& p : m.posts) EXPECT_EQ(p.url.rfind(std::string(kApi) + "/api/", 0), 0u) << p.url;
}

// Paints the recent sessions in one theme to the given path. It makes a window and a page of its
// own, so one theme leaves nothing behind for the other.
std::string painted_lists(const std::string& theme, const std::string& path) {
  MainWindow m = window_with_sessions();
  // Set before the page is made, so that the theme is already in the options when the page loads.
  m.options["allow-darktheme"] = theme;
  Page page(&m);
  page.ok("settle");
  // Makes sure that the list is filled before it is painted; two empty lists could differ by theme
  // as well and would prove less.
  EXPECT_EQ(page.js("shown").size(), 3u);
  return painted_screen(path, 40);
}

// painted_lists is passed as a function, so its parameters, theme and then path, and its string
// result have to keep fitting what the helper calls.
TEST(IndexSessionsPageTest, FilledListsPaintInLightAndDark) {
  expect_themes_paint_differently("sessions", painted_lists);
}

}  // namespace
}  // namespace libquorvane::ui

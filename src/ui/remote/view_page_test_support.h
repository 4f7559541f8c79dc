#pragma once

// Test support for the session window's views (file transfer, port forward, chat) in the real
// engine: a small page that includes the shared library and the views' own parts (as the session
// page does), with timers the test runs by hand; a window handler that answers the session
// methods the views call from what the test sets and notes every call; the session's pushes
// through the real `SessionPage`; and the painted window read back from the X server.

#include <gtest/gtest.h>

#include <cstdio>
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

#include "libs/base/process.h"
#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"
#include "src/ui/remote/page_callbacks.h"

namespace libquorvane::ui::remote::view_test {

using nlohmann::json;

inline const qv_engine_api* g_api = nullptr;

constexpr const char* kShell = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>@TITLE@</title>
<style>
@import url(common.css);
html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; }
@import url(remote_files.css);
@import url(remote_forward.css);
</style></head><body>
<div id="video-wrapper"><div id="handler"></div></div>
<div id="file-transfer-wrapper" hidden></div>
<div id="msgbox"></div>
<script>
var timers = [];
window.setTimeout = function (f, ms) { timers.push({f: f, ms: ms}); return timers.length; };
window.clearTimeout = function (id) { if (timers[id - 1]) timers[id - 1].cancelled = true; };
function runTimers() {
  var ran = [];
  for (var round = 0; round < 5; ++round) {
    var due = timers.filter(function (t) { return !t.cancelled && !t.ran; });
    if (!due.length) break;
    due.forEach(function (t) { t.ran = true; ran.push(t.ms); t.f(); });
  }
  return ran;
}
include "common.tis";
include "remote_files.tis";
include "remote_forward.tis";
function probe(name, args) {
  try { return {ok: window[name].apply(null, JSON.parse(args))}; }
  catch (e) { return {err: String(e && e.message) + ' ' + String(e && e.stack)}; }
}
function sync() { return true; }
function q(s) { return document.querySelector(s); }
function click(s) { q(s).click(); runTimers(); return true; }
function text(s) { var e = q(s); return e ? e.textContent : null; }
function box() {
  var b = document.querySelector('#msgbox .box');
  if (!b) return null;
  return {title: b.querySelector('.caption').textContent, text: b.querySelector('.content').textContent,
          buttons: Array.from(b.querySelectorAll('.buttons button')).map(function (x) { return x.textContent; })};
}
function fill(name, value) {
  var i = document.querySelector('#msgbox [name="' + name + '"]');
  if (i.type == 'checkbox') i.checked = !!value; else i.value = value;
  return true;
}
function press(label) {
  Array.from(document.querySelectorAll('#msgbox .buttons button')).filter(function (x) { return x.textContent == label; })[0].click();
  runTimers();
  return box();
}
function dark(on) { document.documentElement.classList.toggle('darktheme', on); return true; }
function names() {
  return Array.from(document.querySelectorAll('input, button, [role="button"], [role^="menuitem"], [tabindex]'))
      .filter(function (e) { return !(e.getAttribute('aria-label') || '').trim(); })
      .map(function (e) { return e.outerHTML.substring(0, 80); });
}
@PROBES@
</script></body></html>)";

// A session method as the view calls it: its name, argument kinds and answer (null: none).
struct Answer {
  std::string name;
  std::vector<ArgKind> kinds;
  std::function<json(const std::vector<json>&)> answer;
};

// What the views' handler answers and what the page called.
struct Session {
  std::vector<Answer> methods;
  std::vector<std::string> calls;
  std::set<std::string> quiet;  // methods answered but not noted
};

inline json arg_json(const Arg& a) {
  if (auto* s = std::get_if<std::string>(&a)) return *s;
  if (auto* b = std::get_if<bool>(&a)) return *b;
  if (auto* i = std::get_if<int32_t>(&a)) return *i;
  return nullptr;
}

inline std::string call_line(const std::string& name, const std::vector<json>& args) {
  std::string line = name;
  for (const json& a : args) line += " " + (a.is_string() ? a.get<std::string>() : a.dump());
  return line;
}

inline std::unique_ptr<Handler> recording_handler(Session* s) {
  const qv_engine_api* api = g_api;
  std::vector<Method> methods;
  for (const Answer& m : s->methods) {
    methods.push_back({m.name, m.kinds, [s, api, m](const std::vector<Arg>& a) {
                         std::vector<json> args;
                         for (const Arg& x : a) args.push_back(arg_json(x));
                         if (!s->quiet.count(m.name)) s->calls.push_back(call_line(m.name, args));
                         const json out = m.answer ? m.answer(args) : json();
                         return out.is_null() ? Value() : json_to_value(api, out);
                       }});
  }
  return std::make_unique<DispatchHandler>(0x700, Dispatcher(api, std::move(methods)));
}

// The answers every view's page asks for: the shared library's questions and translations.
inline void add_library_answers(Session* s) {
  using K = ArgKind;
  auto fixed = [](json v) { return [v](const std::vector<json>&) { return v; }; };
  for (auto [name, value] : std::vector<std::pair<const char*, json>>{
           {"is_xfce", false}, {"get_remember", false}, {"get_icon", "data:image/png;base64,"}})
    s->methods.push_back({name, {}, fixed(value)});
  s->methods.push_back({"t", {K::kString}, [](const std::vector<json>& a) { return a[0]; }});
  for (const char* name : {"is_xfce", "get_remember", "get_icon", "t"}) s->quiet.insert(name);
}

// A window showing the test page with `probes` (script) added, its handler answering from `s`,
// and the session's pushes through a real `SessionPage` on its root element.
struct Page {
  qv_window* w = nullptr;
  qv_element* root = nullptr;
  std::unique_ptr<SessionPage> pushes;

  Page(Session* s, const std::string& title, const std::string& probes) {
    std::string html = kShell;
    html.replace(html.find("@TITLE@"), 7, title);
    html.replace(html.find("@PROBES@"), 8, probes);
    html = compose_ui_page(html, PELVANTOR_UI_DIR);
    // The page's script errors, in the test's output.
    g_api->set_debug_callback(
        [](void*, int severity, const char* subsystem, const char* message) {
          if (severity == 2) std::fprintf(stderr, "page %s: %s\n", subsystem, message);
        },
        nullptr);
    w = g_api->window_create(0x96);
    g_api->window_set_title(w, title.c_str());
    qv_handler h = to_engine(recording_handler(s));
    g_api->window_attach_handler(w, &h);
    g_api->window_load_html(w, html.data(), html.size(), "remote.html");
    g_api->window_show(w);
    // One reference, taken once: the wait asks its question again after the last answer.
    EXPECT_TRUE(pump_until([&] {
      if (!root) root = g_api->window_root(w);
      return root != nullptr;
    }));
    pushes = std::make_unique<SessionPage>(g_api, ui_session_interface::OptionReader{},
                                           std::function<bool(std::string_view)>{});
    pushes->attach(root);
  }
  ~Page() {
    pushes->detach();
    if (root) g_api->element_release(root);
    g_api->window_destroy(w);
  }
  // The JSON text of page function `fn`'s answer to `args` (JSON), after every push before.
  std::string ok(const std::string& fn, const json& args = json::array()) {
    const std::string s = probe_page(g_api, w, fn, args.dump());
    EXPECT_EQ(s.rfind("{\"ok\":", 0), 0u) << fn << " " << s;
    return s.size() > 7 ? s.substr(6, s.size() - 7) : s;
  }
  json value(const std::string& fn, const json& args = json::array()) {
    return json::parse(ok(fn, args), nullptr, false);
  }
  // A push of the session, as the session makes it.
  void push(const std::string& fn, const json& args) { pushes->call(fn, args); }
};

// How many colours a picture shows (every fifth pixel looked at).
inline size_t colours(const std::string& rgb) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3 * 5)
    seen.insert(uint8_t(rgb[i]) << 16 | uint8_t(rgb[i + 1]) << 8 | uint8_t(rgb[i + 2]));
  return seen.size();
}

// The window as painted on the screen, 8-bit RGB, once `done` says so of it. `page` is asked
// something on every try: the engine's own script context for a page's answers goes after a
// second without any, and its teardown in this sanitized build binds to the test's copies of the
// library's inline helpers (the reason these tests link WebKit's script engine first).
inline std::string painted(Page& page, const std::string& title,
                           const std::function<bool(const std::string&)>& done) {
  std::string shot;
  EXPECT_TRUE(pump_until([&] {
    page.ok("sync");
    auto id = base::run_process({"xdotool", "search", "--name", "^" + title + "$"});
    if (!id || id->out.empty()) return false;
    const std::string xid = id->out.substr(0, id->out.find('\n'));
    auto geometry = base::run_process({"xdotool", "getwindowgeometry", "--shell", xid});
    if (!geometry) return false;
    auto field = [&](const std::string& k) {
      auto at = geometry->out.find("\n" + k + "=");
      return at == std::string::npos ? 0 : std::atoi(geometry->out.c_str() + at + k.size() + 2);
    };
    const std::string crop = std::to_string(field("WIDTH")) + "x" +
                             std::to_string(field("HEIGHT")) + "+" + std::to_string(field("X")) +
                             "+" + std::to_string(field("Y"));
    auto pixels =
        base::run_process({"import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"});
    shot = pixels ? pixels->out : "";
    return done(shot);
  })) << colours(shot);
  return shot;
}

// How many pixels of two pictures of one size differ.
inline size_t differing_pixels(const std::string& a, const std::string& b) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3)
    n += a.compare(i, 3, b, i, 3) != 0;
  return n;
}

}  // namespace libquorvane::ui::remote::view_test

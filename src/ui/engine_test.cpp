// ctest-label: integration
// The engine library on a real X server: pages in real windows calling their handler, native
// calls into pages from several threads, refused loads and video frames read back from the
// screen.

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/base/process.h"
#include "src/ui/engine_test_support.h"
#include "src/ui/gtk_toplevel_test_support.h"
#include "src/ui/handler.h"
#include "tests/support/process_tree.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit; the engine's code is held to leaks
// by the recording-engine tests, which share its value code.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui {
namespace {

const qv_engine_api* g_api = nullptr;

// One X server, bus and engine for the process.
[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new RealEngineEnvironment(&g_api));

// What the tests' handler saw.
struct Seen {
  std::vector<int> events;
  std::vector<qv_video*> videos;  // referenced
  std::vector<std::string> calls;
  int attached = 0, detached = 0;
};

class TestHandler : public Handler {
 public:
  TestHandler(Seen* seen, std::string tag)
      : seen_(seen), dispatcher_(g_api, methods(std::move(tag))) {}
  uint32_t subscription() const override { return QV_EVENTS_BEHAVIOR; }
  void attached(qv_element*) override { ++seen_->attached; }
  void detached(qv_element*) override { ++seen_->detached; }
  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    seen_->calls.emplace_back(name);
    return dispatcher_.call(name, argc, argv, result);
  }
  int behavior_event(qv_element*, int phase, int code, qv_video* video) override {
    if (phase != 0) return QV_NOT_HANDLED;
    seen_->events.push_back(code);
    if (code == QV_VIDEO_BIND_RQ)
      seen_->videos.push_back(video ? g_api->video_ref(video) : nullptr);
    return QV_HANDLED;
  }

 private:
  static std::vector<Method> methods(std::string tag) {
    const qv_engine_api* api = g_api;
    return {
        {"echo",
         {ArgKind::kValue},
         [api](const std::vector<Arg>& a) {
           return Value::copy_of(api, std::get<const qv_value*>(a[0]));
         }},
        {"send_chat",
         {ArgKind::kString},
         [api](const std::vector<Arg>& a) {
           return Value::text(api, std::get<std::string>(a[0]));
         }},
        {"send_mouse",
         {ArgKind::kI32, ArgKind::kI32, ArgKind::kI32, ArgKind::kBool, ArgKind::kBool,
          ArgKind::kBool, ArgKind::kBool},
         [](const std::vector<Arg>&) { return Value(); }},
        {"i32",
         {ArgKind::kI32},
         [api](const std::vector<Arg>& a) { return Value::i32(api, std::get<int32_t>(a[0])); }},
        {"fail",
         {},
         [api](const std::vector<Arg>&) {
           return Value::error(api, "boom: \xe2\x9c\x93 \"exact\" text");
         }},
        {"png",
         {},
         [api](const std::vector<Arg>&) {
           const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0xff};
           return Value(api, api->value_bytes(png, sizeof png));
         }},
        {"tag", {}, [api, tag](const std::vector<Arg>&) { return Value::text(api, tag); }},
    };
  }
  Seen* seen_;
  Dispatcher dispatcher_;
};

const char kPage[] = R"HTML(<!DOCTYPE html>
<html><head><style>body { margin: 0; background: transparent; }
#handler { position: absolute; left: 100px; top: 50px; width: 320px; height: 240px; }
#second { position: absolute; left: 600px; top: 50px; width: 10px; height: 10px; }
#panel { position: absolute; left: 0; top: 400px; width: 200px; height: 100px; background: rgb(0, 0, 255); }
</style></head><body>
<div id="handler" data-behavior="native-remote video"></div>
<div id="second" data-behavior="native-remote video"></div>
<div id="panel"></div>
<div id="unknown" data-behavior="no-such-behaviour"></div>
<script>
var order = {};
function probe(method, args) {
  try { return {ok: handler[method].apply(null, args)}; } catch (e) { return {err: e.message}; }
}
function note(thread, i) { (order[thread] = order[thread] || []).push(i); return i; }
function orders() { return order; }
function kinds(v) { return Object.prototype.toString.call(v) + ':' + (v instanceof Uint8Array ? Array.from(v).join(',') : String(v)); }
function hello() { console.log('hello \u2713'); return 1; }
function dialogs() {
  return [prompt('name?', 'x'), prompt('\u0001qv-call', '{not json'), confirm('sure?'), alert('hi')];
}
</script></body></html>)HTML";

struct Window {
  qv_window* w = nullptr;
  Seen seen;
  std::string tag;
};

qv_window* open_page(Window& win, const std::string& html, const std::string& title) {
  win.w = g_api->window_create(0x96);
  g_api->window_set_title(win.w, title.c_str());
  qv_host host{};
  host.object = &win;
  host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
    auto* win = static_cast<Window*>(object);
    if (std::string_view(name) != "native-remote") return 0;
    *out = to_engine(std::make_unique<TestHandler>(&win->seen, win->tag));
    return 1;
  };
  g_api->window_set_host(win.w, &host);
  g_api->window_load_html(win.w, html.data(), html.size(), "remote.html");
  g_api->window_show(win.w);
  return win.w;
}

// A page function's result, waited for on the GTK thread.
struct CallResult {
  bool done = false;
  std::string text;   // debug text of the result
  std::string error;  // or the failure
};

void on_done(void* user, const qv_value* result, const char* error) {
  auto* r = static_cast<CallResult*>(user);
  r->done = true;
  if (result) r->text = debug_text(g_api, result);
  if (error) r->error = error;
}

CallResult call_page(qv_window* w, const char* fn, std::vector<Value> args) {
  std::vector<const qv_value*> argv;
  for (auto& a : args) argv.push_back(a.get());
  CallResult r;
  qv_element* root = g_api->window_root(w);
  EXPECT_EQ(g_api->element_call(root, fn, argv.size(), argv.data(), on_done, &r), 0);
  g_api->element_release(root);
  EXPECT_TRUE(pump_until([&] { return r.done; })) << fn;
  return r;
}

Value args_of(std::vector<Value> items) {
  qv_value* a = g_api->value_array();
  for (size_t i = 0; i < items.size(); ++i) g_api->value_set_at(a, i, items[i].get());
  return Value(g_api, a);
}

Value text(std::string_view s) { return Value::text(g_api, s); }
Value i32(int32_t n) { return Value::i32(g_api, n); }

TEST(EngineTest, PageCallsItsHandler) {
  std::vector<std::string> console;
  g_api->set_debug_callback(
      [](void* user, int severity, const char* subsystem, const char* message) {
        static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(severity) + ":" +
                                                                subsystem + ":" + message);
      },
      &console);
  Window win;
  open_page(win, kPage, "EngineCalls");
  ASSERT_TRUE(pump_until([&] { return win.seen.attached == 2 && win.seen.videos.size() == 2; }));
  // A behaviour name the program does not have attaches nothing and is only logged.
  EXPECT_NE(std::find(console.begin(), console.end(), "1:DOM:no behaviour \"no-such-behaviour\""),
            console.end());

  auto probe = [&](const char* method, std::vector<Value> args) {
    std::vector<Value> call;
    call.push_back(text(method));
    call.push_back(args_of(std::move(args)));
    auto r = call_page(win.w, "probe", std::move(call));
    EXPECT_EQ(r.error, "") << method;
    return r.text;
  };
  auto f64 = [](double d) { return Value::f64(g_api, d); };
  auto b = [](bool v) { return Value::boolean(g_api, v); };
  EXPECT_EQ(probe("send_chat", {}), R"({"err":"send_chat error: 0 of 1 arguments provided."})");
  EXPECT_EQ(
      probe("send_mouse",
            [&] {
              std::vector<Value> a;
              a.push_back(i32(1)), a.push_back(i32(2)), a.push_back(i32(3)), a.push_back(i32(5));
              a.push_back(b(false)), a.push_back(b(false)), a.push_back(b(false));
              return a;
            }()),
      R"({"err":"send_mouse error: invalid type of 3 argument (bool expected, 5 provided)."})");
  EXPECT_EQ(probe("i32",
                  [&] {
                    std::vector<Value> a;
                    a.push_back(i32(2147483647));
                    return a;
                  }()),
            R"({"ok":2147483647})");
  EXPECT_EQ(
      probe("i32",
            [&] {
              std::vector<Value> a;
              a.push_back(f64(2147483648.0));
              return a;
            }()),
      R"({"err":"i32 error: invalid type of 0 argument (i32 expected, 2147483648 provided)."})");
  EXPECT_EQ(probe("i32",
                  [&] {
                    std::vector<Value> a;
                    a.push_back(f64(1.5));
                    return a;
                  }()),
            R"({"err":"i32 error: invalid type of 0 argument (i32 expected, 1.5 provided)."})");
  // A name the handler does not have, and an error value's exact text.
  EXPECT_EQ(probe("no_such_method", {}), R"({"err":"not handled"})");
  EXPECT_EQ(probe("fail", {}), "{\"err\":\"boom: \xe2\x9c\x93 \\\"exact\\\" text\"}");
  // Text beyond the BMP and bytes cross both ways unchanged.
  EXPECT_EQ(probe("send_chat",
                  [&] {
                    std::vector<Value> a;
                    a.push_back(text("\xf0\x9f\x98\x80 \xf0\x9d\x84\x9e"));
                    return a;
                  }()),
            "{\"ok\":\"\xf0\x9f\x98\x80 \xf0\x9d\x84\x9e\"}");
  EXPECT_EQ(probe("png", {}), R"({"ok":{"\u0000b":"iVBORw0KGgoA/w=="}})");
  {
    const uint8_t bytes[] = {0, 1, 254, 255};
    std::vector<Value> a;
    a.emplace_back(g_api, g_api->value_bytes(bytes, sizeof bytes));
    EXPECT_EQ(call_page(win.w, "kinds", std::move(a)).text, "\"[object Uint8Array]:0,1,254,255\"");
  }
  EXPECT_EQ(probe("echo",
                  [&] {
                    std::vector<Value> a;
                    a.emplace_back(g_api, g_api->value_null());
                    return a;
                  }()),
            R"({"ok":null})");
  EXPECT_EQ(probe("tag", {}), R"({"ok":""})");
  // Text that is not UTF-8 reaches the page replaced, never as broken script.
  EXPECT_EQ(call_page(win.w, "kinds",
                      [&] {
                        std::vector<Value> a;
                        a.push_back(
                            text("a\xff"
                                 "b"));
                        return a;
                      }())
                .text,
            "\"[object String]:a\xef\xbf\xbd"
            "b\"");
  EXPECT_EQ(call_page(win.w, "no_such_function", {}).error.empty(), false);

  EXPECT_EQ(call_page(win.w, "hello", {}).text, "1");
  // Pages show no dialogs; a call prompt with no call in it is refused as malformed.
  EXPECT_EQ(call_page(win.w, "dialogs", {}).text,
            "[null,\"400\\u000abad request\",false,undefined]");
  EXPECT_TRUE(pump_until([&] {
    return std::find(console.begin(), console.end(), "0:TIS:hello \xe2\x9c\x93") != console.end();
  }));
  g_api->set_debug_callback(nullptr, nullptr);

  for (auto* v : win.seen.videos)
    if (v) g_api->video_release(v);
  g_api->window_destroy(win.w);
  EXPECT_EQ(win.seen.detached, 2);
}

TEST(EngineTest, NativeCallsFromThreadsKeepTheirOrderAndDropAfterDetach) {
  Window win;
  open_page(win, kPage, "EngineThreads");
  ASSERT_TRUE(pump_until([&] { return win.seen.attached == 2; }));
  constexpr int kThreads = 4, kCalls = 500;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  struct Ctx {
    std::atomic<int>* done;
    std::atomic<int>* failed;
  };
  Ctx ctx{&done, &failed};
  auto counted = [](void* user, const qv_value*, const char* error) {
    auto* c = static_cast<Ctx*>(user);
    if (error) c->failed->fetch_add(1);
    c->done->fetch_add(1);
  };
  qv_element* root = g_api->window_root(win.w);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        qv_value* args[2] = {g_api->value_int(t), g_api->value_int(i)};
        EXPECT_EQ(g_api->element_call(root, "note", 2, args, counted, &ctx), 0);
        g_api->value_release(args[0]);
        g_api->value_release(args[1]);
      }
    });
  // Calls made on the GTK thread meanwhile go through the same queue.
  for (int i = 0; i < kCalls; ++i) {
    qv_value* args[2] = {g_api->value_int(9), g_api->value_int(i)};
    EXPECT_EQ(g_api->element_call(root, "note", 2, args, counted, &ctx), 0);
    g_api->value_release(args[0]);
    g_api->value_release(args[1]);
    if (i % 50 == 0) g_main_context_iteration(nullptr, FALSE);
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(pump_until([&] { return done.load() == (kThreads + 1) * kCalls; }));
  EXPECT_EQ(failed.load(), 0);
  std::string want_each;
  for (int i = 0; i < kCalls; ++i) want_each += (i ? "," : "") + std::to_string(i);
  const std::string orders = call_page(win.w, "orders", {}).text;
  for (int t : {0, 1, 2, 3, 9})
    EXPECT_NE(orders.find("\"" + std::to_string(t) + "\":[" + want_each + "]"), std::string::npos)
        << t;

  // Calls still queued when the page goes are dropped with an error; later ones are refused.
  done = 0;
  failed = 0;
  for (int i = 0; i < 10; ++i) {
    qv_value* args[2] = {g_api->value_int(0), g_api->value_int(i)};
    g_api->element_call(root, "note", 2, args, counted, &ctx);
    g_api->value_release(args[0]);
    g_api->value_release(args[1]);
  }
  for (auto* v : win.seen.videos)
    if (v) g_api->video_release(v);
  g_api->window_destroy(win.w);
  ASSERT_TRUE(pump_until([&] { return done.load() == 10; }));
  EXPECT_EQ(failed.load(), 10);
  qv_value* arg = g_api->value_int(1);
  EXPECT_EQ(g_api->element_call(root, "note", 1, &arg, counted, &ctx), -1);
  g_api->value_release(arg);
  g_api->element_release(root);
}

TEST(EngineTest, PagesReachNothingButTheirHandler) {
  // A loopback listener stands for every server a page might try to reach.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string page =
      R"(<html><body>
<img src=")" +
      base + R"(/img.png"><link rel="stylesheet" href=")" + base + R"(/s.css">
<iframe src=")" +
      base + R"(/frame"></iframe>
<script>
function attempts() {
  var out = [];
  try { var x = new XMLHttpRequest(); x.open('GET', ')" +
      base +
      R"(/xhr', false); x.send(); out.push('xhr ' + x.status); } catch (e) { out.push('xhr refused'); }
  try { var x = new XMLHttpRequest(); x.open('GET', 'file:///etc/hostname', false); x.send(); out.push('file ' + x.status + x.responseText); } catch (e) { out.push('file refused'); }
  try { new WebSocket(')" +
      ("ws" + base.substr(4)) +
      R"(/ws'); out.push('ws made'); } catch (e) { out.push('ws refused'); }
  try { fetch(')" +
      base + R"(/fetch').catch(function () {}); } catch (e) {}
  try { window.open(')" +
      base + R"(/popup'); } catch (e) {}
  location.href = ')" +
      base + R"(/navigate';
  return out.join(';');
}
function alive() { return location.href; }
</script></body></html>)";
  Window win;
  open_page(win, page, "EngineRefused");
  const CallResult r = call_page(win.w, "attempts", {});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.text.find("file 200"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("xhr 200"), std::string::npos) << r.text;
  // The page stays where it was loaded, and nothing ever connected.
  EXPECT_EQ(call_page(win.w, "alive", {}).text, "\"app://page/remote.html\"");
  EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
  close(listener);
  g_api->window_destroy(win.w);
}

// The window's pixels as RGB rows, as the screen shows them (read from the root window: the
// view's own X window is not of the toplevel's depth, so a read of the toplevel leaves it out).
std::string window_pixels(const std::string& title, int* width, int* height) {
  auto id = base::run_process({"xdotool", "search", "--name", title});
  if (!id || id->out.empty()) return "";
  std::string xid = id->out.substr(0, id->out.find('\n'));
  auto size = base::run_process({"xdotool", "getwindowgeometry", "--shell", xid});
  if (!size) return "";
  auto field = [&](const std::string& k) {
    auto at = size->out.find("\n" + k + "=");
    return at == std::string::npos ? 0 : std::atoi(size->out.c_str() + at + k.size() + 2);
  };
  *width = field("WIDTH");
  *height = field("HEIGHT");
  const std::string crop = std::to_string(*width) + "x" + std::to_string(*height) + "+" +
                           std::to_string(field("X")) + "+" + std::to_string(field("Y"));
  auto pixels =
      base::run_process({"import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"});
  return pixels ? pixels->out : "";
}

TEST(EngineTest, VideoFramesShowUnderThePage) {
  Window win;
  open_page(win, kPage, "EngineVideo");
  ASSERT_TRUE(pump_until([&] { return win.seen.videos.size() == 2; }));
  // The first video element has the window's destination, the second none.
  qv_video* video = win.seen.videos[0];
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(win.seen.videos[1], nullptr);
  EXPECT_EQ(win.seen.events, (std::vector<int>{209, 212, 209, 212}));
  constexpr int kW = 320, kH = 240;
  ASSERT_EQ(g_api->video_start(video, kW, kH, QV_PIXELS_BGRA), 0);
  // A picture of small blocks, each its own colour, so a shifted or scaled copy shows.
  auto frame = [](int seed) {
    std::vector<uint8_t> f(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = &f[(size_t(y) * kW + x) * 4];
        const int bx = x / 16, by = y / 16;
        p[0] = uint8_t((bx * 13 + seed) * 7);   // B
        p[1] = uint8_t((by * 17 + seed) * 11);  // G
        p[2] = uint8_t((bx + by) * 23 + seed);  // R
        p[3] = 255;
      }
    return f;
  };
  // Frames handed over faster than the window paints: only the newest is drawn.
  std::vector<uint8_t> last;
  std::thread decoder([&] {
    for (int seed = 0; seed < 5; ++seed) {
      last = frame(seed);
      EXPECT_EQ(g_api->video_render(video, last.data(), kW * 4, kW, kH), 0);
    }
    EXPECT_EQ(g_api->video_render(video, last.data(), kW * 4, kW + 1, kH), -1);
  });
  decoder.join();
  uint64_t rendered = 0, painted = 0, dropped = 0;
  g_api->video_counts(video, &rendered, &painted, &dropped);
  EXPECT_EQ(rendered, 5u);
  // The element's handler hears that streaming started, on the GTK thread.
  EXPECT_TRUE(pump_until([&] { return win.seen.events.size() == 5; }));
  EXPECT_EQ(win.seen.events, (std::vector<int>{209, 212, 209, 212, 210}));
  EXPECT_EQ(dropped, 4u);
  ASSERT_TRUE(pump_until([&] {
    g_api->video_counts(video, &rendered, &painted, &dropped);
    return painted >= 1;
  }));
  int width = 0, height = 0;
  std::string pixels;
  int wrong = 0;
  bool panel_blue = false;
  // The X server shows the frame once the window's next paint reached it. Reading the screen
  // blocks the GTK thread, so the loop runs freely for a while between reads: the page's first
  // paint takes several turns of it.
  gint64 next_read = 0;
  pump_until([&] {
    if (g_get_monotonic_time() < next_read) return false;
    next_read = g_get_monotonic_time() + G_USEC_PER_SEC / 4;
    pixels = window_pixels("EngineVideo", &width, &height);
    if (pixels.size() != size_t(width) * height * 3 || width < 420 || height < 500) return false;
    wrong = 0;
    for (int y = 8; y < kH; y += 16)
      for (int x = 8; x < kW; x += 16) {
        const uint8_t* want = &last[(size_t(y) * kW + x) * 4];
        const auto* got =
            reinterpret_cast<const uint8_t*>(&pixels[(size_t(y + 50) * width + x + 100) * 3]);
        if (std::abs(got[0] - want[2]) > 2 || std::abs(got[1] - want[1]) > 2 ||
            std::abs(got[2] - want[0]) > 2)
          ++wrong;
      }
    // The page paints over the area where it is not transparent: its panel shows blue.
    const auto* panel = reinterpret_cast<const uint8_t*>(&pixels[(size_t(450) * width + 100) * 3]);
    panel_blue = panel[0] == 0 && panel[1] == 0 && panel[2] == 255;
    return wrong == 0 && panel_blue;
  });
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(panel_blue);
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
  for (auto* v : win.seen.videos)
    if (v) g_api->video_release(v);
  g_api->window_destroy(win.w);
}

// The page of the window another page opens: it tells its opener what it was given, and again on
// every refresh; a function of the opener's parameters runs in the opener's page.
const char kOpener[] = R"HTML(<!DOCTYPE html>
<html><body><script>
var got = [], child = null;
var CHILD = '<!DOCTYPE html><html><body><scr' + 'ipt>' +
  'function tell(what) { var p = view.parameters; p.callback(what, p.msgs.length, p.msgs[p.msgs.length - 1].text, p.icon); }' +
  'view.refresh = function () { if (!view.parameters.msgs.length) view.close(); else tell("refresh"); };' +
  'document.addEventListener("DOMContentLoaded", function () { tell("ready"); tell(String(view.window({html: "x"}))); });' +
  '</scr' + 'ipt></body></html>';
function params(n) {
  var msgs = [];
  for (var i = 0; i < n; ++i) msgs.push({text: '<b>' + i + '</b>', name: 'me'});
  return {msgs: msgs, icon: 'data:image/png;base64,', callback: function () { got.push(Array.from(arguments).join('|')); }};
}
function open(html) {
  if (html == 'child') html = CHILD;
  child = view.window({caption: 'EngineChild', x: 50, y: 60, width: 300, height: 400, html: html, url: 'chatbox.html', parameters: params(1)});
  return child ? child.id : null;
}
function seen() { return got; }
function refresh(n) { child.refresh(params(n)); return true; }
function state() { return [child.open, child.windowState]; }
function setState(s) { child.windowState = s; return true; }
function mine() { return view.parameters; }
</script></body></html>)HTML";

TEST(EngineTest, APageOpensAWindowOfItsOwnAndTalksToIt) {
  Window win;
  open_page(win, kOpener, "EngineOpener");
  auto page = [&](const char* fn, std::vector<Value> args = {}) {
    auto r = call_page(win.w, fn, std::move(args));
    EXPECT_EQ(r.error, "") << fn;
    return r.text;
  };
  // Nobody opened this window; a window without a page text is none.
  EXPECT_EQ(page("mine"), "null");
  EXPECT_EQ(page("open",
                 [] {
                   std::vector<Value> a;
                   a.push_back(text(""));
                   return a;
                 }()),
            "null");
  EXPECT_EQ(page("open",
                 [] {
                   std::vector<Value> a;
                   a.push_back(text("child"));
                   return a;
                 }()),
            "1");
  // The child read its parameters (texts as given), called its opener's function, and may open
  // no window of its own.
  std::string seen;
  EXPECT_TRUE(pump_until([&] {
    seen = page("seen");
    return seen.find("null") != std::string::npos;
  })) << seen;
  EXPECT_EQ(
      seen,
      R"(["ready|1|<b>0</b>|data:image/png;base64,","null|1|<b>0</b>|data:image/png;base64,"])");
  auto xid = base::run_process({"xdotool", "search", "--name", "EngineChild"});
  ASSERT_TRUE(xid && !xid->out.empty());
  EXPECT_EQ(page("state"), "[true,1]");
  // New parameters reach the child's page, which runs its refresh.
  page("refresh", [] {
    std::vector<Value> a;
    a.push_back(i32(3));
    return a;
  }());
  EXPECT_TRUE(pump_until([&] {
    return page("seen").find("refresh|3|<b>2</b>") != std::string::npos;
  })) << page("seen");
  // Hidden and shown again; closing it only hides it.
  page("setState", [] {
    std::vector<Value> a;
    a.push_back(i32(0));
    return a;
  }());
  EXPECT_EQ(page("state"), "[true,0]");
  page("setState", [] {
    std::vector<Value> a;
    a.push_back(i32(1));
    return a;
  }());
  EXPECT_TRUE(pump_until([&] { return page("state") == "[true,1]"; }));
  page("refresh", [] {
    std::vector<Value> a;
    a.push_back(i32(0));
    return a;
  }());
  EXPECT_TRUE(pump_until([&] { return page("state") == "[true,0]"; })) << page("state");
  // The child goes with its opener.
  g_api->window_destroy(win.w);
  EXPECT_TRUE(pump_until([&] {
    auto left = base::run_process({"xdotool", "search", "--name", "EngineChild"});
    return left && left->out.empty();
  }));
}

// A page says its last words from "beforeunload" (the main window stores its size so), whichever
// way its window is closed: by the window manager's close button or by the page itself. Its calls
// of the handler and of `view` still reach them, and the window goes even when the page asks to
// stay.
// A page that sets its window's smallest size keeps a later, smaller move above it.
const char kSized[] = R"HTML(<!DOCTYPE html>
<html><body><p>sized</p><script>
function limit(w, h) { view.minSize(w, h); return true; }
function shrink() { var b = view.box(); view.move(b[0], b[1], 120, 90); return true; }
function box() { return view.box(); }
</script></body></html>)HTML";

TEST(EngineTest, AWindowsSmallestSizeHoldsAgainstASmallerMove) {
  Window win;
  open_page(win, kSized, "EngineSized");
  auto page = [&](const char* fn, std::vector<Value> args = {}) {
    auto r = call_page(win.w, fn, std::move(args));
    EXPECT_EQ(r.error, "") << fn;
    return r.text;
  };
  page("limit", [] {
    std::vector<Value> a;
    a.push_back(i32(420));
    a.push_back(i32(310));
    return a;
  }());
  page("shrink");
  std::string box;
  // "[x,y,w,h]": the size settles once GTK has applied the move.
  EXPECT_TRUE(pump_until([&] {
    box = page("box");
    const auto parsed = nlohmann::json::parse(box, nullptr, false);
    return parsed.is_array() && parsed.size() == 4 && parsed[2] == 420 && parsed[3] == 310;
  })) << box;
  g_api->window_destroy(win.w);
}

TEST(EngineTest, ThePagesLastCallsReachItsHandlerAsTheWindowCloses) {
  const char page[] = R"HTML(<!DOCTYPE html><html><body><script>
window.addEventListener('beforeunload', function (e) {
  var b = view.box();
  handler.i32(b[2]);
  handler.tag();
  e.preventDefault();
  e.returnValue = 'stay';
});
function probe() { return handler.tag(); }
function close_me() { view.close(); return 1; }
</script></body></html>)HTML";
  for (const bool by_page : {false, true}) {
    SCOPED_TRACE(by_page ? "the page closes its window" : "the window manager closes the window");
    Window win;
    win.tag = "last";
    win.w = g_api->window_create(0x16);
    const char* title = by_page ? "EngineClosedByPage" : "EngineClosedByManager";
    g_api->window_set_title(win.w, title);
    qv_handler h = to_engine(std::make_unique<TestHandler>(&win.seen, win.tag));
    g_api->window_attach_handler(win.w, &h);
    g_api->window_load_html(win.w, page, sizeof page - 1, "index.html");
    g_api->window_show(win.w);
    ASSERT_TRUE(pump_until([&] { return call_page(win.w, "probe", {}).text == "\"last\""; }));
    win.seen.calls.clear();
    if (by_page) {
      // Its answer may come or not: the window goes meanwhile.
      (void)call_page(win.w, "close_me", {});
    } else {
      GtkWindow* top = toplevel_titled(title);
      ASSERT_NE(top, nullptr);
      gtk_window_close(top);
    }
    EXPECT_TRUE(pump_until([&] { return win.seen.detached == 1; }));
    EXPECT_EQ(win.seen.calls, (std::vector<std::string>{"i32", "tag"}));
    EXPECT_EQ(toplevel_titled(title), nullptr);
    g_api->window_destroy(win.w);
  }
}

// The web processes this process started, by pid.
std::vector<pid_t> renderers() {
  std::vector<pid_t> out;
  for (const auto& p : test_support::children_of(::getpid()))
    if (p.comm.starts_with("WebKitWeb")) out.push_back(p.pid);
  return out;
}

// What the window's host was asked besides behaviours: loads of application URLs, answered
// from a table the test holds, and the renderer's failures.
struct HostRecord {
  std::vector<std::string> loads;
  int failures = 0;
};

TEST(EngineTest, TheHostAnswersLoadsAndHearsOfARendererThatFailed) {
  HostRecord record;
  qv_window* w = g_api->window_create(0x16);
  g_api->window_set_title(w, "EngineHost");
  qv_host host{};
  host.object = &record;
  host.load_data = [](void* object, const char* url) -> qv_value* {
    static_cast<HostRecord*>(object)->loads.emplace_back(url);
    if (std::string_view(url) != "app://page/parts/held.txt") return nullptr;
    const uint8_t bytes[] = {'h', 'e', 'l', 'd', 0xe2, 0x9c, 0x93};
    return g_api->value_bytes(bytes, sizeof bytes);
  };
  host.graphics_failure = [](void* object) { ++static_cast<HostRecord*>(object)->failures; };
  g_api->window_set_host(w, &host);
  const std::vector<pid_t> before = renderers();
  const char page[] = R"HTML(<!DOCTYPE html><html><body><script>
function load(path) {
  var x = new XMLHttpRequest();
  x.open('GET', path, false);
  x.send();
  return [x.status, x.status == 200 ? x.responseText : ''];
}
</script></body></html>)HTML";
  g_api->window_load_html(w, page, sizeof page - 1, "index.html");
  g_api->window_show(w);
  auto load = [&](const char* path) {
    return call_page(w, "load",
                     [&] {
                       std::vector<Value> a;
                       a.push_back(text(path));
                       return a;
                     }())
        .text;
  };
  ASSERT_TRUE(pump_until([&] { return load("parts/held.txt") == "[200,\"held\xe2\x9c\x93\"]"; }));
  EXPECT_EQ(load("missing.css"), "[404,\"\"]");
  EXPECT_EQ(load("/.qv/ready"), "[404,\"\"]");  // the bridge's own paths are not loads
  EXPECT_EQ(record.loads.back(), "app://page/missing.css");
  EXPECT_EQ(record.failures, 0);

  std::vector<pid_t> mine = renderers();
  std::erase_if(mine, [&](pid_t p) { return std::ranges::count(before, p) > 0; });
  if (mine.size() != 1) {
    g_api->window_destroy(w);
    GTEST_SKIP() << "the window's renderer is not a process of its own here";
  }
  ::kill(mine[0], SIGKILL);
  EXPECT_TRUE(pump_until([&] { return record.failures == 1; }));
  g_api->window_destroy(w);
  EXPECT_EQ(record.failures, 1);
}

}  // namespace
}  // namespace libquorvane::ui

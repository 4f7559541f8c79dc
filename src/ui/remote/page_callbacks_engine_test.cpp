// ctest-label: integration
// The session's pushes on the real engine: a loaded page receives them as script values, from
// several threads and the GTK thread, in each thread's order.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ui/engine_test_support.h"
#include "src/ui/remote/page_callbacks.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui::remote {
namespace {

using nlohmann::json;
using vqz_common::log::LogCapture;

const char kPage[] = R"HTML(<!DOCTYPE html>
<html><head><style>body { margin: 0; background: transparent; }
#handler { position: absolute; left: 0; top: 0; width: 640px; height: 480px; }</style></head>
<body><div id="handler" data-behavior="native-remote video"></div>
<script>
var seen = [];
function note(name, args) { seen.push([name].concat(Array.from(args, function (a) {
  return a instanceof Uint8Array ? {bytes: Array.from(a)} : a; }))); }
function newMessage() { note('newMessage', arguments); }
function jobProgress() { note('jobProgress', arguments); }
function msgbox_retry() { note('msgbox_retry', arguments); }
function updatePi() { note('updatePi', arguments); }
function setCursorData() { note('setCursorData', arguments); }
function takeSeen() { var s = seen; seen = []; return JSON.stringify(s); }
</script></body></html>)HTML";

const qv_engine_api* g_api = nullptr;

// One X server, bus and engine for the process.
[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new RealEngineEnvironment(&g_api));

// A handler that only lets the page attach its video element.
class Attached : public Handler {
 public:
  explicit Attached(bool* attached) : attached_(attached) {}
  uint32_t subscription() const override { return QV_EVENTS_BEHAVIOR; }
  void attached(qv_element*) override { *attached_ = true; }
  int script_call(qv_element*, std::string_view, size_t, qv_value* const*, qv_value**) override {
    return QV_NOT_HANDLED;
  }

 private:
  bool* attached_;
};

struct Taken {
  bool done = false;
  std::string text;
};

// The page's record of what reached it, read with a page call queued behind the pushes.
json take_seen(qv_element* root) {
  Taken taken;
  auto done = [](void* user, const qv_value* result, const char*) {
    auto* t = static_cast<Taken*>(user);
    t->done = true;
    const char* text = nullptr;
    size_t size = 0;
    if (result && g_api->value_get_text(result, &text, &size) == 0) t->text.assign(text, size);
  };
  EXPECT_EQ(g_api->element_call(root, "takeSeen", 0, nullptr, done, &taken), 0);
  EXPECT_TRUE(pump_until([&] { return taken.done; }));
  return json::parse(taken.text, nullptr, false);
}

TEST(PageCallbacksEngineTest, PushesReachTheLoadedPage) {
  bool attached = false;
  qv_window* w = g_api->window_create(0x96);
  ASSERT_NE(w, nullptr);
  qv_host host{};
  host.object = &attached;
  host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
    if (std::string_view(name) != "native-remote") return 0;
    *out = to_engine(std::make_unique<Attached>(static_cast<bool*>(object)));
    return 1;
  };
  g_api->window_set_host(w, &host);
  g_api->window_load_html(w, kPage, sizeof kPage - 1, "remote.html");
  g_api->window_show(w);
  ASSERT_TRUE(pump_until([&] { return attached; }));
  qv_element* root = g_api->window_root(w);
  ASSERT_NE(root, nullptr);

  SessionPage page(g_api, {}, {});
  page.attach(root);
  LogCapture::get().clear();

  // Data that would break out of a script literal, bytes that are not UTF-8, a map and bytes.
  page.call("newMessage", json::array({"\"); seen = null; (\"",
                                       "a\xff"
                                       "b\xf0\x9f\x98\x80"}));
  page.call("updatePi", json::array({json{{"username", "u"}, {"n\xc3", 2147483648LL}}}));
  page.call("setCursorData",
            json::array({"7", 1, 2, 3, 4, json::binary({0x89, 'P', 'N', 'G', 0, 0xff})}));
  page.call("noSuchFunction", json::array({1}));
  page.msgbox("input-password", "Password Required", "", "");

  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&page, t] {
      for (int i = 0; i < kCalls; ++i) page.call("jobProgress", json::array({t, i}));
    });
  // The GTK thread pushes too, meanwhile.
  for (int i = 0; i < kCalls; ++i) page.call("jobProgress", json::array({kThreads, i}));
  for (auto& th : threads) th.join();

  const json seen = take_seen(root);
  ASSERT_TRUE(seen.is_array()) << seen;
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], json::array({"newMessage", "\"); seen = null; (\"",
                                  "a\xEF\xBF\xBD"
                                  "b\xf0\x9f\x98\x80"}));
  EXPECT_EQ(seen[1],
            json::array({"updatePi", json{{"username", "u"}, {"n\xEF\xBF\xBD", 2147483648LL}}}));
  EXPECT_EQ(seen[2], json::array({"setCursorData", "7", 1, 2, 3, 4,
                                  json{{"bytes", {0x89, 'P', 'N', 'G', 0, 0xff}}}}));
  EXPECT_EQ(seen[3],
            json::array({"msgbox_retry", "input-password", "Password Required", "", "", false}));
  std::map<int, int> next;
  for (size_t k = 4; k < seen.size(); ++k) {
    ASSERT_EQ(seen[k][0], "jobProgress") << seen[k];
    const int t = seen[k][1].get<int>();
    EXPECT_EQ(seen[k][2].get<int>(), next[t]) << seen[k];
    next[t] = seen[k][2].get<int>() + 1;
  }
  for (int t = 0; t <= kThreads; ++t) EXPECT_EQ(next[t], kCalls) << t;
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "noSuchFunction"), 1u)
      << LogCapture::get().text();

  // A detached page receives nothing more.
  page.detach();
  page.call("newMessage", json::array({"late"}));
  EXPECT_TRUE(take_seen(root).empty());

  g_api->element_release(root);
  g_api->window_destroy(w);
}

}  // namespace
}  // namespace libquorvane::ui::remote

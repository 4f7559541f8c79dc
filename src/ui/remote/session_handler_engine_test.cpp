// ctest-label: integration
// The session window's handler on the real engine and X server: the page's calls take the calling
// convention's road (the error texts a script catches, 32-bit bounds, map order), binding the
// video element starts the first attempt and closing the window sends one Close to the loop.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/system_executor.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ui/engine_test_support.h"
#include "src/ui/remote/session_handler.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui::remote {
namespace {

using client::SessionData;

// The engine's function table starts out null and is filled in through the address given to
// kEnvironment, so use it inside tests and the functions they call, not in a static initialiser.
const qv_engine_api* g_api = nullptr;

[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new RealEngineEnvironment(&g_api));

// The script's probe() turns the outcome of a call into text. A result comes back under "ok" and a
// thrown error's message under "err"; a method that returns undefined gives {}, because
// JSON.stringify drops undefined members.
const char kPage[] = R"HTML(<!DOCTYPE html>
<html><head><style>body { margin: 0; background: transparent; }
#handler { position: absolute; left: 0; top: 0; width: 640px; height: 480px; }</style></head>
<body><div id="handler" data-behavior="native-remote video"></div>
<script>
function probe(method, args) {
  try { return JSON.stringify({ok: handler[method].apply(null, args)}); }
  catch (e) { return JSON.stringify({err: e.message}); }
}
</script></body></html>)HTML";

// What the fake runner shares with the test. rx is filled and read under the mutex, while attempts
// is atomic so that the pump can poll it without the lock.
struct Loop {
  std::mutex mutex;
  std::atomic<int> attempts{0};
  std::optional<vqz_common::runtime::ChannelReceiver<SessionData>> rx;
};

struct Window {
  SessionHandlerDeps deps;
};

struct Probed {
  bool done = false;
  std::string text;
};

// Calls the page's probe(method, args), pumps events until the answer callback has run, and
// returns the JSON text. A refused call or a timeout is recorded as a failure but does not end the
// test, because gtest's ASSERT macros can't be used in a function that returns a value.
std::string probe(qv_window* w, const std::string& method, std::vector<Value> args) {
  qv_value* array = g_api->value_array();
  Value owned_array(g_api, array);
  for (size_t i = 0; i < args.size(); ++i) g_api->value_set_at(array, i, args[i].get());
  Value name = Value::text(g_api, method);
  const qv_value* argv[] = {name.get(), array};
  Probed r;
  qv_element* root = g_api->window_root(w);
  EXPECT_EQ(g_api->element_call(
                root, "probe", 2, argv,
                [](void* user, const qv_value* result, const char*) {
                  // The callback captures nothing and so converts to a plain function pointer; the
                  // address of r reaches it through user.
                  auto* p = static_cast<Probed*>(user);
                  p->done = true;
                  const char* s = nullptr;
                  size_t n = 0;
                  if (result && g_api->value_get_text(result, &s, &n) == 0) p->text.assign(s, n);
                },
                &r),
            0);
  g_api->element_release(root);
  EXPECT_TRUE(pump_until([&] { return r.done; })) << method;
  return r.text;
}

class SessionHandlerEngineTest : public vqz_common::config::testing::ConfigFixture {};

TEST_F(SessionHandlerEngineTest, PageCallsTheSessionHandler) {
  Loop loop;
  Window win;
  auto session = std::make_shared<ui_session_interface::SessionDeps>();
  session->random = [] { return 7; };
  session->runner = [&loop](ui_session_interface::Session s, std::uint32_t) {
    auto channel =
        vqz_common::runtime::make_unbounded_channel<SessionData>(boost::asio::system_executor());
    s.core.sender->replace(std::move(channel.sender));
    std::lock_guard lock(loop.mutex);
    loop.rx.emplace(std::move(channel.receiver));
    // Counted after rx is filled, so a test that has seen one attempt may use rx.
    ++loop.attempts;
  };
  win.deps.session = session;
  win.deps.option = [](std::string_view) { return std::string(); };
  win.deps.local_option = [](std::string_view) { return std::string(); };

  qv_window* w = g_api->window_create(0x96);
  ASSERT_NE(w, nullptr);
  qv_host host{};
  host.object = &win;
  host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
    // The page's element names two behaviours in one attribute, "native-remote" and "video";
    // answering 0 declines the second.
    if (std::string_view(name) != "native-remote") return 0;
    auto* win = static_cast<Window*>(object);
    *out = to_engine(make_session_handler(
        g_api, SessionRecord{"--connect", "123456789", "", {"a1"}}, win->deps));
    return 1;
  };
  // The host is set before the page is loaded, since loading creates the element that
  // attach_behavior is asked about. It carries the address of win, which therefore has to outlive
  // the window.
  g_api->window_set_host(w, &host);
  g_api->window_load_html(w, kPage, sizeof kPage - 1, "remote.html");
  g_api->window_show(w);

  // The video element's bind starts the first connection attempt.
  ASSERT_TRUE(pump_until([&] { return loop.attempts.load() >= 1; }));
  EXPECT_EQ(loop.attempts.load(), 1);

  auto t = [](std::string_view s) { return Value::text(g_api, s); };
  auto i = [](std::int32_t n) { return Value::i32(g_api, n); };
  auto b = [](bool v) { return Value::boolean(g_api, v); };
  auto f = [](double d) { return Value::f64(g_api, d); };
  // Moves its arguments into the vector. A braced list would have to copy them, since the elements
  // of an initializer_list are const.
  auto list = [](auto... v) {
    std::vector<Value> out;
    (out.push_back(std::move(v)), ...);
    return out;
  };
  EXPECT_EQ(probe(w, "send_chat", {}), R"({"err":"send_chat error: 0 of 1 arguments provided."})");
  EXPECT_EQ(
      probe(w, "send_mouse", list(i(1), i(2), i(3), i(5), b(false), b(false), b(false))),
      R"({"err":"send_mouse error: invalid type of 3 argument (bool expected, 5 provided)."})");
  // 2147483648 is one more than the largest 32-bit integer, so the number is refused instead of
  // wrapping to -2147483648.
  EXPECT_EQ(probe(w, "take_screenshot", list(f(2147483648.0), t("s"))),
            R"({"err":"take_screenshot error: invalid type of 0 argument (i32 expected, )"
            R"(2147483648 provided)."})");
  EXPECT_EQ(probe(w, "no_such_method", {}), R"({"err":"not handled"})");
  EXPECT_EQ(probe(w, "get_next_job_id", {}), R"({"ok":1})");
  EXPECT_EQ(probe(w, "get_next_job_id", {}), R"({"ok":2})");
  EXPECT_EQ(probe(w, "update_next_job_id", list(i(2147483647))), R"({})");
  EXPECT_EQ(probe(w, "get_next_job_id", {}), R"({"ok":2147483647})");
  EXPECT_EQ(probe(w, "version_cmp", list(t("1.2.4"), t("1.2.3"))), R"({"ok":1})");
  EXPECT_EQ(probe(w, "get_char", list(t("x"), i(64))), R"({"ok":"2"})");
  EXPECT_EQ(probe(w, "get_args", {}), R"({"ok":["a1"]})");
  EXPECT_EQ(probe(w, "get_default_pi", {}),
            R"({"ok":{"username":"","hostname":"","platform":""}})");
  EXPECT_EQ(probe(w, "set_write_override", list(i(1), i(0), b(true), b(false), b(true))),
            R"({"ok":true})");
  // The emoji lies beyond the 16-bit range, so a script string holds it as two units; its four
  // UTF-8 bytes have to reach the loop unchanged.
  EXPECT_EQ(probe(w, "send_chat", list(t("\xf0\x9f\x98\x80 hi"))), R"({})");

  // The calls refused for their arguments and the plain queries have queued nothing, which is why
  // two items are the whole content of the channel.
  std::vector<SessionData> items;
  {
    std::lock_guard lock(loop.mutex);
    while (auto item = loop.rx->try_receive()) items.push_back(std::move(*item));
  }
  ASSERT_EQ(items.size(), 2u);  // the override and the chat
  EXPECT_TRUE(items[0].is<SessionData::SetWriteOverride>());
  EXPECT_EQ(std::get<SessionData::Message>(items[1].item).message.misc().chat_message().text,
            "\xf0\x9f\x98\x80 hi");

  // Closing the window lets go of the page: one Close reaches the loop.
  g_api->window_destroy(w);
  std::vector<SessionData> closed;
  // Events are pumped while the receiver is polled, so the Close may also arrive after
  // window_destroy has returned.
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(loop.mutex);
    while (auto item = loop.rx->try_receive()) closed.push_back(std::move(*item));
    return !closed.empty();
  }));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].is<SessionData::Close>());
}

}  // namespace
}  // namespace libquorvane::ui::remote

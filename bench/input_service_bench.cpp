// Key events per second through a session's input thread (the input service, the input library
// or the keyboard hook's simulator, XTest on Xvfb), beside bare XTest fake-input calls that sync
// after every event as the library does. Each iteration applies a batch of 64 key presses (a down
// and an up each, 128 fake events) and waits until the thread has applied them.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "bench/ratio_reporter.h"
#include "libs/keyvane/keyvane.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/server/input_service/input_service.h"
#include "src/server/input_service/real_around_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace {

namespace server = libquorvane::server;
constexpr int kBatch = 64;

test_support::Xvfb* xvfb() {
  static test_support::Xvfb* server = [] {
    auto started = test_support::Xvfb::start();
    if (!started) return static_cast<test_support::Xvfb*>(nullptr);
    auto* s = std::move(*started).release();
    static test_support::ScopedEnv env(s->env());
    // The hook simulator's X connection is closed at exit: the server goes after it (handlers
    // registered earlier run later).
    std::atexit([] { delete server; });
    return s;
  }();
  return server;
}

void BM_BareXTest(benchmark::State& state) {
  if (xvfb() == nullptr) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  xcb_connection_t* c = xcb_connect(xvfb()->display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto fake = [&](std::uint8_t type) {
    auto cookie = xcb_test_fake_input_checked(c, type, 36, XCB_CURRENT_TIME, root, 0, 0, 0);
    std::free(xcb_request_check(c, cookie));
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      fake(XCB_KEY_PRESS);
      fake(XCB_KEY_RELEASE);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
  xcb_disconnect(c);
}
BENCHMARK(BM_BareXTest)->UseRealTime();

// The session's input thread; a mouse item that only draws the overlay marks the batch's end.
struct Session;

// The real surroundings; the overlay counts the batches' ends and the pointer is not read back.
class BenchAround final : public server::input_service::fixture::RealAround {
 public:
  explicit BenchAround(Session& session) : session_(session) {}
  void update_whiteboard(const std::string&, const server::input_service::CursorOverlay&) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_location() override {
    return std::nullopt;
  }

 private:
  Session& session_;
};

struct Session {
  std::mutex mutex;
  std::condition_variable cv;
  std::int64_t marks = 0;
  std::unique_ptr<server::input_service::InputService> service;
  // The connection's writer, as the dispatcher queues the peer's events.
  server::interfaces::InputWriter sender;
  std::thread thread;

  Session() {
    server::input_service::InputEnvironment env;
    env.x11_desktop = true;
    env.server_role = true;
    auto around = std::make_shared<BenchAround>(*this);
    env.runtime = around;
    env.desktop = around;
    service = std::make_unique<server::input_service::InputService>(
        std::make_unique<keyvane::Keyvane>("x11"), std::move(env));
    static boost::asio::io_context io;
    auto in = server::interfaces::make_input_queue();
    in.sender.reset();
    auto out = vqz_common::runtime::make_unbounded_channel<server::service::QueuedMessage>(
        io.get_executor());
    sender = std::move(in.writer);
    thread = std::thread([this, r = std::move(in.receiver), o = std::move(out.sender)]() mutable {
      service->input_thread_loop(std::move(r), std::move(o));
    });
  }
  ~Session() {
    sender = {};
    thread.join();
  }
  void batch(const vqz::KeyEvent& event) {
    for (int i = 0; i < kBatch; ++i) {
      server::interfaces::KeyInput key;
      key.event = event;
      key.press = true;
      sender.send(std::move(key));
    }
    server::interfaces::MouseInput mark;
    mark.show_pointer = true;
    mark.input_allowed = false;
    sender.send(std::move(mark));
    std::unique_lock lock(mutex);
    const auto want = marks + 1;
    cv.wait(lock, [&] { return marks >= want; });
  }
};

void BenchAround::update_whiteboard(const std::string&,
                                    const server::input_service::CursorOverlay&) {
  std::lock_guard lock(session_.mutex);
  ++session_.marks;
  session_.cv.notify_all();
}

void run_session(benchmark::State& state, const vqz::KeyEvent& event) {
  if (xvfb() == nullptr) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Session session;
  for (auto _ : state) session.batch(event);
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

// Map mode (a Linux peer's key by position) goes through the keyboard hook's simulator.
void BM_InputThreadMapKeys(benchmark::State& state) {
  vqz::KeyEvent event;
  event.mode = vqz::KeyboardMode::Map;
  event.set_chr(36);
  run_session(state, event);
}
BENCHMARK(BM_InputThreadMapKeys)->UseRealTime();

// Legacy mode control keys go through the input library under its lock.
void BM_InputThreadLegacyKeys(benchmark::State& state) {
  vqz::KeyEvent event;
  event.mode = vqz::KeyboardMode::Legacy;
  event.set_control_key(vqz::ControlKey::Return);
  run_session(state, event);
}
BENCHMARK(BM_InputThreadLegacyKeys)->UseRealTime();

class InputRatioReporter : public bench::RatioReporter {
 public:
  void print_ratios() const {
    std::printf("\nRate ratios beside bare XTest (median, lowest; goal >= 0.5):\n");
    print_time_ratio("map-mode keys through the input thread", "BM_InputThreadMapKeys/real_time",
                     "BM_BareXTest/real_time");
    print_time_ratio("legacy keys through the input thread", "BM_InputThreadLegacyKeys/real_time",
                     "BM_BareXTest/real_time");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  InputRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

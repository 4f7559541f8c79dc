// ctest-label: integration
#include "src/ipc/pa_capture_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstring>
#include <thread>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ipc/ipc_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::ipc {
namespace {
using vqz_common::log::LogCapture;

TEST(PaCaptureServerTest, DeviceChoice) {
  const std::vector<PaSource> sources = {{"alsa_input.mic", "Built-in Microphone"},
                                         {"t.monitor", "Monitor of Null Output"},
                                         {"u.monitor", "Monitor of Other"}};
  struct Case {
    std::string requested;
    std::vector<PaSource> sources;
    std::string device;
  };
  const Case cases[] = {
      {"Built-in Microphone", sources, "alsa_input.mic"},
      {"Monitor of Other", sources, "u.monitor"},
      {"", sources, "t.monitor"},
      {"alsa_input.mic", sources, "t.monitor"},  // a name is not a description
      {"built-in microphone", sources, "t.monitor"},
      {"Built-in Microphone", {{"alsa_input.mic", "Built-in Microphone"}}, "alsa_input.mic"},
      {"", {{"alsa_input.mic", "Built-in Microphone"}}, ""},
      {"x", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_pa_device(c.requested, c.sources), c.device) << c.requested;
  }
}

// The server on a thread of its own for the test's duration, against a private daemon.
class PaServerTest : public ::testing::Test {
 protected:
  // The channel's endpoint is per user: a test program of its own name, so that two programs
  // running at once never serve each other's clients.
  testing::IpcTestApp app_;
  void SetUp() override {
    auto daemon = test_support::PulseDaemon::start();
    if (!daemon && daemon.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    env_ = std::make_unique<test_support::ScopedEnv>(daemon_->client_env());
    thread_ = std::thread([this] {
      PaServerDeps deps;
      // The daemon's one source, as the platform's list gives it.
      deps.sources = [] { return std::vector<PaSource>{{"t.monitor", "Monitor of Null Output"}}; };
      asio::co_spawn(io_, pa_server_loop(deps), asio::detached);
      io_.run();
    });
    ASSERT_TRUE(testing::wait_for_endpoint("_pa"));
    // The probe above was served as a client too; its stream ends at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LogCapture::get().clear();
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A tone into the null sink for `seconds`.
  test_support::ChildProcess play_tone(int seconds) {
    base::ProcessOptions options;
    options.env = daemon_->client_env();
    auto pid = base::spawn_process(
        {"sh", "-c",
         "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth " + std::to_string(seconds) +
             " sine 1000 vol 0.5 | pacat -d t --rate=48000 --channels=2 --format=s16le "
             "--latency-msec=20"},
        options);
    EXPECT_TRUE(pid);
    return test_support::ChildProcess(pid ? *pid : -1,
                                      test_support::ChildProcess::kAlsoSignalChildren);
  }

  std::unique_ptr<test_support::PulseDaemon> daemon_;
  std::unique_ptr<test_support::ScopedEnv> env_;
  asio::io_context io_;
  std::thread thread_;
};

asio::awaitable<base::Result<IpcConnection>> open_client(std::string device) {
  auto connection = co_await ipc_connect(1000, "_pa");
  if (!connection) co_return connection;
  Data request{data::Config{ConfigItem{"audio-input", std::move(device)}}};
  (void)co_await ipc_send(*connection, request);
  co_return connection;
}

float peak_of(const ByteVector& frame) {
  std::vector<float> samples(frame.size() / 4);
  std::memcpy(samples.data(), frame.data(), samples.size() * 4);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

TEST_F(PaServerTest, SilenceTravelsAsEmptyFramesAndAToneInFullBlocks) {
  auto tone = play_tone(6);
  auto result = testing::run([]() -> asio::awaitable<std::pair<int, float>> {
    auto connection = co_await open_client("Monitor of Null Output");
    if (!connection) co_return std::pair{-1, 0.0f};
    int empty = 0;
    float peak = 0;
    for (int i = 0; i < 500 && peak < 0.4f; ++i) {
      auto frame = co_await ipc_next_raw(*connection);
      if (!frame) co_return std::pair{-2, peak};
      if (frame->empty()) {
        ++empty;
      } else {
        if (frame->size() != kPaBlockBytes) co_return std::pair{-3, peak};
        peak = std::max(peak, peak_of(*frame));
      }
    }
    co_return std::pair{empty, peak};
  }());
  EXPECT_GE(result.first, 0);
  EXPECT_GT(result.second, 0.4f);
  tone.stop();
  // Nothing playing: the monitor yields only all-zero blocks, sent empty. The tone's tail may
  // still be in the daemon's buffers for a while on a loaded machine: what counts is a run of
  // ninety empty blocks in a row once it has drained (within twenty seconds of audio).
  auto silent = testing::run([]() -> asio::awaitable<int> {
    auto connection = co_await open_client("");  // the first monitor
    if (!connection) co_return -1;
    int run = 0;
    for (int i = 0; i < 2000 && run < 90; ++i) {
      auto frame = co_await ipc_next_raw(*connection);
      if (!frame) co_return -2;
      run = frame->empty() ? run + 1 : 0;
    }
    co_return run;
  }());
  EXPECT_GE(silent, 90);
}

TEST_F(PaServerTest, OneClientAtATimeAndADisconnectEndsOnlyItsStream) {
  std::vector<std::string> lines;
  auto outcome = testing::run([&lines]() -> asio::awaitable<std::string> {
    auto first = co_await open_client("Monitor of Null Output");
    if (!first) co_return "first not connected";
    for (int i = 0; i < 5; ++i) {
      if (!co_await ipc_next_raw(*first)) co_return "first got no audio";
    }
    auto second = co_await open_client("Monitor of Null Output");
    if (!second) co_return "second not connected";
    // Nothing for the second while the first streams.
    pollfd waiting{second->native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 300) != 0) co_return "second served while the first streamed";
    (void)LogCapture::get().take();
    first->close();
    for (int i = 0; i < 5; ++i) {
      if (!co_await ipc_next_raw(*second)) co_return "second got no audio";
    }
    lines = LogCapture::get().take();
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(LogCapture::count(lines, "Failed to send audio data:"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "pa monitor: \"t.monitor\""), 1u);  // the second's
}

TEST_F(PaServerTest, ASecondServerLogsAndGivesUp) {
  LogCapture::get().clear();
  asio::io_context io;
  asio::co_spawn(io, pa_server_loop(PaServerDeps{}), asio::detached);
  io.run();  // returns: the loop ended
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Failed to start pa ipc server: "), 1u);
}

// Accepts that fail every time (here a socket bound but not listening; descriptors that run out
// do the same) neither spin the loop nor write a log line each.
TEST(PaCaptureServerTest, FailedAcceptsPauseAndAreLoggedOnce) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "pa.sock").string();
  asio::io_context io;
  asio::local::stream_protocol::acceptor bound(io);
  bound.open();
  bound.bind(asio::local::stream_protocol::endpoint(path));
  IpcListener listener{std::move(bound), "_pa", path};
  LogCapture::get().clear();
  asio::co_spawn(io, pa_accept_loop(listener, PaServerDeps{}), asio::detached);
  io.run_for(std::chrono::milliseconds(800));
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Couldn't get pa client: "), 1u);
}

}  // namespace
}  // namespace libquorvane::ipc

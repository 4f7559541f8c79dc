// ctest-label: integration
// ctest-needs: test-rendezvous
// The health-check link against the test ID server's scripted answers: keep-alive, empty frames
// echoed, silence and a closing server; the link a session starts and holds, and its end when the
// session lets it go.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/client/health_check.h"
#include "src/client/io_loop.h"
#include "src/client/session_test_support.h"
#include "src/common/rendezvous_link.h"
#include "tests/support/temp_home.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::client {
namespace {

using test_rendezvous::TestRendezvousProcess;
using namespace std::chrono_literals;

struct Outcome {
  base::Result<void> result;
  std::chrono::milliseconds took{0};
};

Outcome run_hc(TestRendezvousProcess& server, std::string token) {
  asio::io_context io;
  auto channel = vqz_common::runtime::make_unbounded_channel<std::monostate>(io.get_executor());
  const std::string key = server.key();
  HcOptions options;
  options.connect =
      [key](const std::string& target) -> asio::awaitable<base::Result<FramedStream>> {
    auto stream = co_await vqz_common::transport::connect_tcp(target, 5000);
    if (!stream) co_return std::unexpected(stream.error());
    auto secured = co_await common::rendezvous_key_exchange_client(
        *stream, key, false, vqz_common::transport::test_stream_threads(), 5000);
    if (!secured) co_return std::unexpected(secured.error());
    if (!*secured) co_return base::make_error(common::kNoKeyExchangeError);
    co_return std::move(*stream);
  };
  const auto start = std::chrono::steady_clock::now();
  auto future = asio::co_spawn(io,
                               client_hc_connection(server.address("rendezvous"), std::move(token),
                                                    std::move(channel.receiver), options),
                               asio::use_future);
  io.run_for(20s);
  Outcome out{base::make_error("still running"), {}};
  if (future.wait_for(0s) == std::future_status::ready) out.result = future.get();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return out;
}

TEST(HealthCheckAgainstTheIdServer, EmptyFramesAreEchoedAndACloseEndsTheLink) {
  auto server = TestRendezvousProcess::start(
      {"--hc-empty-frames=3", "--hc-interval-ms=20", "--hc-after=close"});
  ASSERT_TRUE(server) << server.error().message();
  auto outcome = run_hc(*server, "access-token");
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), kHcReset);
  auto announced = server->wait_event("health-check");
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, "health-check token=access-token secured=1");
  EXPECT_TRUE(server->wait_event("hc-echo 3"));
}

TEST(HealthCheckAgainstTheIdServer, SilenceBeyondOneAndAHalfKeepAlivePeriodsEndsTheLink) {
  // One second announced: silence for more than 1.5 s gives up; the 60 s default would not.
  auto server = TestRendezvousProcess::start({"--hc-keep-alive=1", "--hc-after=silent"});
  ASSERT_TRUE(server) << server.error().message();
  auto outcome = run_hc(*server, "access-token");
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), kHcTimeout);
  EXPECT_GE(outcome.took, 1500ms);
  EXPECT_LT(outcome.took, 10s);
}

// An io_context on a thread of its own, kept running until the test is done with it.
struct RunningContext {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~RunningContext() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(HealthCheckOfASession, StartedLinkAnnouncesTheTokenAndEndsWithSuccessWhenReleased) {
  auto server = TestRendezvousProcess::start({});
  ASSERT_TRUE(server) << server.error().message();
  const vqz_common::transport::Connector connector;
  RunningContext context;
  std::promise<base::Result<void>> ended;
  HcOptions options;
  options.connector = &connector;
  options.key = server->key();
  options.stream_threads = &vqz_common::transport::test_stream_threads();
  options.on_end = [&](const base::Result<void>& r) { ended.set_value(r); };
  auto result = ended.get_future();
  HcHandle handle =
      client_hc_connection_start(context.io.get_executor(), server->address("rendezvous"),
                                 "session-token", std::move(options));
  ASSERT_TRUE(handle.holds());
  auto announced = server->wait_event("health-check", 20s);
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, "health-check token=session-token secured=1");
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "it runs while it is held";
  handle.release();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(server->wait_event("closed ", 20s)) << "the link is closed";
}

TEST(HealthCheckOfASession, ReleasedWhileTheLinkIsBeingMadeEndsWithSuccessAtOnce) {
  // The server takes the connection and never starts its key exchange: without the release the
  // link would wait for it for 18 s and then fail.
  auto server = TestRendezvousProcess::start({"--kx=silent"});
  ASSERT_TRUE(server) << server.error().message();
  const vqz_common::transport::Connector connector;
  RunningContext context;
  std::promise<base::Result<void>> ended;
  HcOptions options;
  options.connector = &connector;
  options.key = server->key();
  options.stream_threads = &vqz_common::transport::test_stream_threads();
  options.on_end = [&](const base::Result<void>& r) { ended.set_value(r); };
  auto result = ended.get_future();
  HcHandle handle = client_hc_connection_start(
      context.io.get_executor(), server->address("rendezvous"), "t", std::move(options));
  ASSERT_TRUE(server->wait_event("accept ", 20s));
  handle.release();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "a success, not the key exchange's time-out";
  EXPECT_EQ(server->count_events("health-check"), 0u);
}

TEST(HealthCheckOfASession, NoServerStartsNothing) {
  asio::io_context io;
  HcHandle handle = client_hc_connection_start(io.get_executor(), "", "t");
  EXPECT_FALSE(handle.holds());
  EXPECT_EQ(io.poll(), 0u);
}

// The session loop starts the link once its peer stream is there, holds it while the session
// runs and lets it go when the session ends.
TEST(HealthCheckOfASession, RunsWhileTheSessionLoopRunsAndEndsWithIt) {
  test_support::TempHome home;
  auto server = TestRendezvousProcess::start({});
  ASSERT_TRUE(server) << server.error().message();
  const vqz_common::transport::Connector connector;
  asio::io_context io;
  testing::TestSession t;
  auto pair = testing::sealed_pair(io);
  const std::string address = server->address("rendezvous");
  IoLoopOptions options;
  options.connect = [&](Session&, std::string,
                        std::string) -> asio::awaitable<base::Result<ClientConnection>> {
    ClientConnection c;
    c.stream = std::move(pair.ours);
    c.label = "Relay";
    c.rendezvous_server = address;
    co_return c;
  };
  std::promise<base::Result<void>> hc_ended;
  auto hc_result = hc_ended.get_future();
  options.hc.connector = &connector;
  options.hc.on_end = [&](const base::Result<void>& r) { hc_ended.set_value(r); };
  options.hc.stream_threads = &vqz_common::transport::test_stream_threads();
  std::promise<void> loop_ended;
  auto loop_result = loop_ended.get_future();
  options.on_end = [&](std::uint32_t) { loop_ended.set_value(); };
  SessionLoop loop(t.session);
  // The session loop's key secures the link: the session's own ID server's.
  asio::co_spawn(io, io_loop_run(loop, server->key(), "session-token", 1, options), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await testing::next_message(pair.peer, 60000)) {
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  auto announced = server->wait_event("health-check", 20s);
  EXPECT_EQ(announced.value_or("none"), "health-check token=session-token secured=1");
  EXPECT_EQ(hc_result.wait_for(0s), std::future_status::timeout) << "held by the session";
  t.session.send_data(SessionData::Close{});
  const bool loop_done = loop_result.wait_for(30s) == std::future_status::ready;
  const bool hc_done = hc_result.wait_for(30s) == std::future_status::ready;
  if (!loop_done || !hc_done) io.stop();
  runner.join();
  ASSERT_TRUE(loop_done);
  ASSERT_TRUE(hc_done);
  EXPECT_TRUE(hc_result.get());
  EXPECT_TRUE(server->wait_event("closed ", 20s));
}

}  // namespace
}  // namespace libquorvane::client

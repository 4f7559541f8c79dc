// ctest-label: integration
// ctest-needs: test-rendezvous
// The health-check link against the test ID server's scripted answers: keep-alive, empty frames
// echoed, silence and a closing server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <variant>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/client/health_check.h"
#include "src/common/rendezvous_link.h"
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
    auto secured = co_await common::rendezvous_key_exchange_client(*stream, key, false, 5000);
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

}  // namespace
}  // namespace libquorvane::client

// ctest-label: integration
// ctest-needs: test-rendezvous
// The UDP NAT test against the test ID server's UDP side: the port the server saw comes back
// into the cell; an answer that is no message leaves the cell at 0 until the test is stopped.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "src/client/nat_test.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::client {
namespace {

using std::chrono::milliseconds;
using test_rendezvous::TestRendezvousProcess;
using udp = asio::ip::udp;

struct Run {
  base::Result<NatTestOutcome> outcome = base::make_error("not run");
  std::uint16_t local_port = 0;
  std::uint16_t cell = 0;
};

// Runs the test against `server`; stops it after `stop_after` unless it ended first.
Run run_nat_test(TestRendezvousProcess& server, milliseconds stop_after) {
  asio::io_context io;
  auto socket =
      std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = std::make_shared<NatTestPort>();
  auto stop = vqz_common::runtime::make_unbounded_channel<std::monostate>(io.get_executor());
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), server.port("udp-nat"));
  auto future = asio::co_spawn(
      io, client_udp_nat_test(target, socket, port, std::move(stop.receiver)), asio::use_future);
  io.run_for(stop_after);
  stop.sender.send(std::monostate{});
  Run run;
  run.outcome = vqz_common::transport::testing::finish(io, future);
  run.local_port = socket->local_endpoint().port();
  run.cell = port->get();
  return run;
}

TEST(UdpNatTestAgainstTheIdServer, LearnsThePortTheServerSaw) {
  auto server = TestRendezvousProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  auto run = run_nat_test(*server, milliseconds(2000));
  ASSERT_TRUE(run.outcome);
  EXPECT_TRUE(run.outcome->answered);
  EXPECT_EQ(run.cell, run.local_port);
  EXPECT_EQ(run.outcome->port, run.local_port);
  EXPECT_TRUE(server->wait_event("udp-nat-request port=" + std::to_string(run.local_port)));
}

TEST(UdpNatTestAgainstTheIdServer, AnAnswerThatIsNoMessageLeavesTheCellAtZero) {
  auto server = TestRendezvousProcess::start({"--udp-nat=garbage"});
  ASSERT_TRUE(server) << server.error().message();
  auto run = run_nat_test(*server, milliseconds(400));
  ASSERT_TRUE(run.outcome);
  EXPECT_FALSE(run.outcome->answered);
  EXPECT_EQ(run.cell, 0);
  EXPECT_GE(run.outcome->packets_sent, 5u);
  EXPECT_GE(server->count_events("udp-nat-request", milliseconds(100)), 5u);
}

}  // namespace
}  // namespace libquorvane::client

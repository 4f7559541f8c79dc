// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/rendezvous_mediator/latency_test_run.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <deque>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "src/common/rendezvous_link_test_support.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::rendezvous_mediator {
namespace {

using libquorvane::testing::run_async;
using test_rendezvous::TestRendezvousProcess;
namespace config = vqz_common::config;

class LatencyTest : public config::testing::ConfigFixture {
 protected:
  static void set_servers(const std::string& list) {
    config::with_config2_write([](config::Config2& c) {
      c.serial = 4;
      return true;
    });
    config::set_option("rendezvous-servers", list);
  }
  static std::string server_in_use() {
    std::string server;
    config::with_config2_read([&](const config::Config2& c) { server = c.rendezvous_server; });
    return server;
  }
  // A port held bound without listening for the whole test: nobody else can answer on it.
  std::string closed_port() {
    return "127.0.0.1:" + std::to_string(closed_ports_.emplace_back().port());
  }

  const vqz_common::transport::Connector connector_;

 private:
  std::deque<vqz_common::transport::testing::ClosedPort> closed_ports_;
};

TEST_F(LatencyTest, TheReachableServerBecomesTheOneInUse) {
  auto server = TestRendezvousProcess::start({"--nat2=closed"});
  ASSERT_TRUE(server);
  const std::string reachable = server->address("rendezvous");
  const std::string closed = closed_port();
  set_servers(closed + "," + reachable);
  run_async(test_rendezvous_servers(connector_, 2000));
  EXPECT_EQ(server_in_use(), reachable);
  EXPECT_EQ(server->count_events("accept main", std::chrono::milliseconds(100)), 1u);
}

TEST_F(LatencyTest, UnreachableServersChangeNothing) {
  set_servers(closed_port() + "," + closed_port());
  run_async(test_rendezvous_servers(connector_, 2000));
  EXPECT_EQ(server_in_use(), "");
}

TEST_F(LatencyTest, OneServerIsNotMeasured) {
  auto server = TestRendezvousProcess::start({});
  ASSERT_TRUE(server);
  config::set_option("custom-rendezvous-server", server->address("rendezvous"));
  run_async(test_rendezvous_servers(connector_, 2000));
  EXPECT_EQ(server->count_events("accept", std::chrono::milliseconds(200)), 0u);
  EXPECT_EQ(server_in_use(), "");
}

TEST_F(LatencyTest, AHostWithoutPortIsReachedOnTheRendezvousPortAndReportedAsListed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 21116), ec);
  if (ec) GTEST_SKIP() << "port 21116 is in use on this machine";
  acceptor.listen();
  set_servers("127.0.0.1," + closed_port());
  test_rendezvous_servers_blocking(connector_);
  EXPECT_EQ(server_in_use(), "127.0.0.1");
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator

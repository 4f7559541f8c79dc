#include "libs/vqz_common/transport/socket_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <csignal>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::transport {
namespace {

using transport::testing::run;
using Endpoints = std::vector<tcp::endpoint>;

// A timer signal without SA_RESTART (a fuzzer's, say) cuts blocking connects and accepts with
// EINTR: the test pair is made all the same, each end connected to the other.
TEST(TcpPairTest, SignalsThatCutConnectAndAcceptStillGiveAConnectedPair) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, &before), 0);
  const itimerval often{{0, 50}, {0, 50}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &often, nullptr), 0);
  boost::asio::io_context ctx;
  int mismatched = 0;
  for (int i = 0; i < 3000; ++i) {
    auto [client, server] = testing::tcp_pair(ctx);
    if (client.remote_endpoint() != server.local_endpoint()) ++mismatched;
  }
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(mismatched, 0);
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

class SocketConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_config(); }
  void TearDown() override { reset_config(); }
  static void reset_config() { config::reset_store_for_test(); }

  // A connector with `transports` whose names resolve to what the test says; counting shows
  // whether DNS was asked at all.
  Connector connector(ConnectTransports transports = {}) {
    transports.resolve = [this](std::string_view name) -> asio::awaitable<base::Result<Endpoints>> {
      ++lookups_;
      last_lookup_ = std::string(name);
      co_return answer_;
    };
    return Connector(std::move(transports));
  }

  test_support::TempHome home_;
  asio::io_context ctx_;
  tcp::acceptor listener_{ctx_, loopback(0)};
  Endpoints answer_;
  int lookups_ = 0;
  std::string last_lookup_;
};

TEST_F(SocketConnectionTest, WebRtcTargetsNeverTouchDnsOrTcp) {
  const Connector plain = connector();
  auto unavailable = run(ctx_, plain.connect_tcp("webrtc://peer-1", 1000));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "WebRTC transport is not available");

  std::string handed;
  const Connector with_webrtc =
      connector({.webrtc = [&](std::string target,
                               std::uint64_t) -> asio::awaitable<base::Result<FramedStream>> {
        handed = target;
        co_return base::make_error("WebRTC connect timeout");
      }});
  auto r = run(ctx_, with_webrtc.connect_tcp("webrtc://peer-1", 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WebRTC connect timeout");
  EXPECT_EQ(handed, "webrtc://peer-1");
  EXPECT_EQ(lookups_, 0);
}

TEST_F(SocketConnectionTest, WebSocketUrlDecidesTheTransport) {
  std::string opened;
  const Connector ws = connector({
      .websocket_url = [](std::string_view t) { return "ws://" + std::string(t) + "/"; },
      .open_websocket = [&](std::string url, std::optional<tcp::endpoint>,
                            std::uint64_t) -> asio::awaitable<base::Result<FramedStream>> {
        opened = url;
        co_return base::make_error("refused");
      },
  });
  auto r = run(ctx_, ws.connect_tcp("srv.example:21116", 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(opened, "ws://srv.example:21116/");
  EXPECT_EQ(lookups_, 0);

  // Addressing that leaves the target as it is means TCP.
  const Connector plain =
      connector({.websocket_url = [](std::string_view t) { return std::string(t); }});
  answer_ = {listener_.local_endpoint()};
  auto tcp_stream = run(ctx_, plain.connect_tcp("srv.example:21116", 1000));
  ASSERT_TRUE(tcp_stream) << tcp_stream.error().message();
  EXPECT_EQ(tcp_stream->kind(), transport::TransportKind::kTcp);
}

TEST_F(SocketConnectionTest, AllowWebSocketOptionSwitchesTheBuiltInAddressing) {
  std::string opened;
  const Connector c = connector(
      {.open_websocket = [&](std::string url, std::optional<tcp::endpoint>,
                             std::uint64_t) -> asio::awaitable<base::Result<FramedStream>> {
        opened = url;
        co_return base::make_error("refused");
      }});
  config::set_option("custom-rendezvous-server", "id.example:21116");
  answer_ = {listener_.local_endpoint()};
  auto direct = run(ctx_, c.connect_tcp("id.example:21116", 1000));
  EXPECT_TRUE(direct);
  EXPECT_TRUE(opened.empty());

  config::set_option("allow-websocket", "Y");
  auto ws = run(ctx_, c.connect_tcp("id.example:21116", 1000));
  EXPECT_FALSE(ws);
  EXPECT_TRUE(opened.starts_with("ws")) << opened;
}

TEST_F(SocketConnectionTest, DirectConnectTriesEachAddressAndFramesTheSocket) {
  const Connector c = connector();
  const testing::ClosedPort first, second;
  answer_ = {first.endpoint(), listener_.local_endpoint()};
  auto stream = run(ctx_, c.connect_tcp("two.example:1", 1000));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(last_lookup_, "two.example:1");
  EXPECT_EQ(stream->local_addr().address().to_string(), "127.0.0.1");
  EXPECT_NE(stream->local_addr().port(), 0);

  tcp::socket accepted = listener_.accept();
  EXPECT_EQ(accepted.remote_endpoint(), stream->local_addr());
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  ASSERT_TRUE(run(ctx_, stream->send(payload)));
  std::uint8_t wire[4];
  asio::read(accepted, asio::buffer(wire));
  EXPECT_EQ(wire[0], 0x0C);

  // All fail: the last error is reported.
  answer_ = {first.endpoint(), second.endpoint()};
  auto refused = run(ctx_, c.connect_tcp("two.example:1", 1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Connection refused");
}

TEST_F(SocketConnectionTest, UnansweredAddressTimesOutAndTheNextGetsItsOwnTimeOut) {
  const Connector c = connector();
  // A listener whose accept queue is full drops further connection attempts, so a connect to
  // it neither succeeds nor fails until the time-out.
  tcp::acceptor full(ctx_, loopback(0));
  full.listen(0);
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 2; ++i) {
    tcp::socket s(ctx_);
    s.open(tcp::v4());
    s.non_blocking(true);
    const auto to = full.local_endpoint();
    (void)::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    fillers.push_back(std::move(s));
  }
  answer_ = {full.local_endpoint()};
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = run(ctx_, c.connect_tcp("slow.example:1", 150));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "deadline has elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  answer_ = {full.local_endpoint(), listener_.local_endpoint()};
  auto second = run(ctx_, c.connect_tcp("slow.example:1", 150));
  EXPECT_TRUE(second);
}

TEST_F(SocketConnectionTest, ConfiguredProxyIsNeverBypassed) {
  const Connector c = connector();
  const testing::ClosedPort proxy;
  config::set_socks(
      config::Socks5Server{.proxy = "socks5://127.0.0.1:" + std::to_string(proxy.port()),
                           .username = "",
                           .password = ""});
  answer_ = {listener_.local_endpoint()};
  const auto target = "127.0.0.1:" + std::to_string(listener_.local_endpoint().port());
  auto r = run(ctx_, c.connect_tcp(target, 1000));
  ASSERT_FALSE(r);
  // Nothing reached the target directly.
  listener_.non_blocking(true);
  boost::system::error_code ec;
  (void)listener_.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(SocketConnectionTest, Ipv6SubstituteForIpv4Targets) {
  const tcp::endpoint v4(asio::ip::make_address("192.0.2.7"), 21116);
  auto none = run(ctx_, connector().ipv6_for_ipv4(v4));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Failed to get ipv6 from ");
  EXPECT_EQ(lookups_, 0);

  const Connector c = connector({.ipv6_wildcard_domain = "v6.example"});
  answer_ = {tcp::endpoint(asio::ip::make_address("192.0.2.7"), 21116),
             tcp::endpoint(asio::ip::make_address("2001:db8::7"), 21116)};
  auto v6 = run(ctx_, c.ipv6_for_ipv4(v4));
  ASSERT_TRUE(v6);
  EXPECT_EQ(last_lookup_, "192.0.2.7.v6.example:21116");
  EXPECT_EQ(v6->address().to_string(), "2001:db8::7");
  EXPECT_EQ(v6->port(), 21116);

  answer_ = {v4};
  auto v4_only = run(ctx_, c.ipv6_for_ipv4(v4));
  ASSERT_FALSE(v4_only);
  EXPECT_EQ(v4_only.error().message(), "Failed to get ipv6 from v6.example");
}

// From an IPv6 local address an IPv4 target goes through its IPv6 substitute, on the target's own
// port: a text that is no port (too large, signed, padded) is refused, never folded into one.
TEST_F(SocketConnectionTest, Ipv6SubstituteKeepsTheTargetsPortOrRefusesIt) {
  const Connector c = connector({.ipv6_wildcard_domain = "v6.example"});
  const tcp::endpoint local(asio::ip::make_address("::1"), 0);
  answer_ = {tcp::endpoint(asio::ip::make_address("::1"), 0)};
  for (const char* port : {"70000", "65536", "-1", " 80", "80 ", "+80", "0x50", ""}) {
    lookups_ = 0;
    auto r = run(ctx_, c.connect_tcp_local(std::string("192.0.2.7:") + port, local, 1000));
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().message(), "invalid port number") << port;
    EXPECT_EQ(lookups_, 0) << port;
  }
  // A real port reaches the substitute's look-up unchanged (whether the loopback connect then
  // finds a listener does not matter here).
  (void)run(ctx_, c.connect_tcp_local("192.0.2.7:65535", local, 1000));
  EXPECT_EQ(last_lookup_, "192.0.2.7.v6.example:65535");
}

TEST_F(SocketConnectionTest, ProbeAndLookup) {
  const Connector c = connector();
  const testing::ClosedPort closed_port;
  const auto closed = closed_port.endpoint();
  answer_ = {closed, listener_.local_endpoint()};
  auto answered = run(ctx_, c.probe_target_address("host.example:1"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, listener_.local_endpoint());

  answer_ = {closed};
  auto fallback = run(ctx_, c.probe_target_address("host.example:1"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, closed);

  answer_ = {};
  auto empty = run(ctx_, c.lookup_first_address("host.example:1"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Failed to look up host for host.example:1");
}

TEST(SplitHostPortTest, Forms) {
  EXPECT_EQ(split_target_host_port("a.example:80"),
            (std::pair<std::string, std::string>{"a.example", "80"}));
  EXPECT_EQ(split_target_host_port("[::1]:5"), (std::pair<std::string, std::string>{"::1", "5"}));
  EXPECT_EQ(split_target_host_port("nocolon"), std::nullopt);
  EXPECT_EQ(endpoint_text(asio::ip::make_address("::1"), 5), "[::1]:5");
}

}  // namespace
}  // namespace vqz_common::transport

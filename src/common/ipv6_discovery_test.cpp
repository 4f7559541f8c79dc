// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/common/ipv6_discovery.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "libs/vqz_common/transport/socket_addr.h"
#include "src/common/ipv6_discovery_stun.h"
#include "src/common/rendezvous_link_test_support.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::common {
namespace {

using libquorvane::testing::LogCapture;
using libquorvane::testing::run_async;
using test_rendezvous::TestRendezvousProcess;

class Ipv6DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get().take(); }

  // Points every look-up at loopback: the route probe at ::1 (never a public address), the STUN
  // servers at test-rendezvous.
  Ipv6DiscoverySettings loopback_settings(const TestRendezvousProcess& server) {
    Ipv6DiscoverySettings s;
    s.route_probe_address = "[::1]:53";
    s.stun_server = "[::1]:" + std::to_string(server.port("stun6"));
    // An IPv4-only server fails on its own; an entry of another scheme is not a STUN server.
    s.stun_urls = {"stun:127.0.0.1:" + std::to_string(server.port("stun4")), "turn:[::1]:1"};
    // Generous: only the failure cases below wait this long, and they set their own.
    s.race_timeout = std::chrono::milliseconds(5000);
    s.query_timeout = std::chrono::milliseconds(4000);
    s.query_resend = std::chrono::milliseconds(200);
    s.clock = &clock_;
    return s;
  }

  TestRendezvousProcess start_server(const std::string& stun) {
    auto server = TestRendezvousProcess::start({"--stun=" + stun});
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    if (server && server->port("stun6") == 0) {
      ADD_FAILURE() << "no ::1 on this machine";
    }
    return server ? std::move(*server) : TestRendezvousProcess();
  }

  base::FakeClock clock_;
  PublicIpv6 public_ipv6_;
};

TEST(Ipv6Address, GlobalUnicastIsThe2000Block) {
  struct Case {
    const char* address;
    bool global;
  };
  for (const Case& c :
       {Case{"2001:db8::1", true}, Case{"3fff::1", true}, Case{"fe80::1", false},
        Case{"fd00::1", false}, Case{"::1", false}, Case{"::", false}, Case{"ff02::1", false},
        Case{"::ffff:1.2.3.4", false}, Case{"1.2.3.4", false}}) {
    EXPECT_EQ(is_global_unicast_ipv6(asio::ip::make_address(c.address)), c.global) << c.address;
  }
}

TEST(StunMessage, ParsesOnlyTheAnswerToOurRequest) {
  StunTransactionId id{};
  id[0] = 7;
  auto request = stun_binding_request(id, "Pelvantor");
  ASSERT_EQ(request.size(), 20u + 4u + 12u);  // SOFTWARE padded to four bytes
  EXPECT_EQ(request[0], 0);
  EXPECT_EQ(request[1], 1);
  // A request is no answer, nor is a truncated, another transaction's or an empty message.
  EXPECT_FALSE(parse_stun_binding_response(request, id));
  std::vector<std::uint8_t> answer = {0x01, 0x01, 0, 12, 0x21, 0x12, 0xA4, 0x42};
  answer.insert(answer.end(), id.begin(), id.end());
  // XOR-MAPPED-ADDRESS 127.0.0.1:0x1234
  for (std::uint8_t b : {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12 ^ 0x21, 0x34 ^ 0x12, 127 ^ 0x21,
                         0 ^ 0x12, 0 ^ 0xA4, 1 ^ 0x42}) {
    answer.push_back(b);
  }
  auto mapped = parse_stun_binding_response(answer, id);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->address().to_string(), "127.0.0.1");
  EXPECT_EQ(mapped->port(), 0x1234);
  StunTransactionId other = id;
  other[11] ^= 1;
  EXPECT_FALSE(parse_stun_binding_response(answer, other));
  for (std::size_t cut = 0; cut < answer.size(); ++cut) {
    EXPECT_FALSE(
        parse_stun_binding_response(std::span<const std::uint8_t>(answer.data(), cut), id));
  }
  auto oversized = answer;
  oversized[3] = 200;  // a length past the end
  EXPECT_FALSE(parse_stun_binding_response(oversized, id));
}

TEST_F(Ipv6DiscoveryTest, StunFindsTheAddressAndTheSocketIsBoundToIt) {
  auto server = start_server("answer");
  const auto settings = loopback_settings(server);
  EXPECT_EQ(ipv6_stun_servers(settings).size(), 2u);

  // Before any discovery there is no socket, and nothing is logged.
  bool none = run_async([](PublicIpv6& record) -> asio::awaitable<bool> {
    co_return !(co_await record.create_udp_socket());
  }(public_ipv6_));
  EXPECT_TRUE(none);
  EXPECT_EQ(LogCapture::get().take().size(), 0u);

  public_ipv6_.probe_blocking(settings);
  auto address = public_ipv6_.address();
  ASSERT_TRUE(address);
  EXPECT_EQ(address->to_string(), "::1");
  auto logs = LogCapture::get().take();
  // The local probe saw only ::1, which is not public.
  EXPECT_EQ(LogCapture::count(logs, "Found public IPv6 address locally"), 0u);
  EXPECT_EQ(LogCapture::count(logs, "Found public IPv6 address via STUN server [::1]:"), 1u);
  EXPECT_TRUE(server.wait_event("stun-request binding v6"));

  // The socket lives on the runtime that made it; only what it shows leaves the coroutine.
  auto bound = run_async(
      [](PublicIpv6& record)
          -> asio::awaitable<std::optional<std::pair<udp::endpoint, std::vector<std::uint8_t>>>> {
        auto socket = co_await record.create_udp_socket();
        if (!socket) co_return std::nullopt;
        co_return std::make_pair(socket->first->local_endpoint(), socket->second);
      }(public_ipv6_));
  ASSERT_TRUE(bound);
  auto local = bound->first;
  EXPECT_EQ(local.address().to_string(), "::1");
  EXPECT_NE(local.port(), 0);
  auto decoded = vqz_common::transport::unmangle_socket_addr(bound->second);
  EXPECT_EQ(bound->second.size(), 18u);
  EXPECT_EQ(decoded.address(), local.address());
  EXPECT_EQ(decoded.port(), local.port());
}

TEST_F(Ipv6DiscoveryTest, ASecondRefreshWithinTheMinuteDoesNothing) {
  auto server = start_server("answer");
  const auto settings = loopback_settings(server);
  auto refreshes = [this, &settings](int advance_seconds) {
    return run_async([](PublicIpv6& record, base::FakeClock& clock, int seconds,
                        Ipv6DiscoverySettings settings) -> asio::awaitable<bool> {
      clock.advance(std::chrono::seconds(seconds));
      auto task = co_await record.refresh(std::move(settings));
      if (task) co_await task->wait();
      co_return task != nullptr;
    }(public_ipv6_, clock_, advance_seconds, settings));
  };
  EXPECT_TRUE(refreshes(0));
  EXPECT_FALSE(refreshes(59));
  EXPECT_TRUE(refreshes(2));
  EXPECT_EQ(server.count_events("stun-request binding v6", std::chrono::milliseconds(100)), 2u);
}

TEST_F(Ipv6DiscoveryTest, FailuresAreLoggedAndKeepWhatWasFound) {
  {
    auto good = start_server("answer");
    public_ipv6_.probe_blocking(loopback_settings(good));
    ASSERT_TRUE(public_ipv6_.address());
  }
  struct Case {
    const char* stun;
    const char* log;
  };
  for (const Case& c :
       {Case{"silent", "No STUN server answered for IPv6 within 400ms"},
        Case{"ipv4",
             "Failed to get public IPv6 address: STUN server returned non-IPv6 address: "
             "127.0.0.1:"},
        Case{"garbage", "Failed to get public IPv6 address: "}}) {
    SCOPED_TRACE(c.stun);
    auto server = start_server(c.stun);
    auto settings = loopback_settings(server);
    settings.route_probe_address = "not an address";
    settings.stun_urls.clear();
    settings.race_timeout = std::chrono::milliseconds(std::string(c.stun) == "silent" ? 400 : 3000);
    settings.query_timeout = std::chrono::milliseconds(600);
    clock_.advance(std::chrono::seconds(61));
    LogCapture::get().take();
    public_ipv6_.probe_blocking(settings);
    auto logs = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(logs, "Failed to bind IPv6 socket: "), 1u);
    EXPECT_EQ(LogCapture::count(logs, c.log), 1u);
    ASSERT_TRUE(public_ipv6_.address());
    EXPECT_EQ(public_ipv6_.address()->to_string(), "::1");
  }
}

// A machine without any IPv6 route (a network namespace of its own, whose loopback is down):
// one information line, no STUN race and no warning or error.
TEST_F(Ipv6DiscoveryTest, NoIpv6RouteIsOneInformationLine) {
  Ipv6DiscoverySettings settings;
  settings.route_probe_address = "[2001:db8::1]:53";
  settings.stun_server = "[::1]:3478";
  settings.race_timeout = std::chrono::milliseconds(2000);
  settings.query_timeout = std::chrono::milliseconds(1000);
  settings.query_resend = std::chrono::milliseconds(200);
  settings.clock = &clock_;
  bool isolated = false;
  // A network namespace belongs to the thread that made it: the probe runs on that thread.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    public_ipv6_.probe_blocking(settings);
  }).join();
  if (!isolated) GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
  const auto logs = LogCapture::get().take_with_levels();
  EXPECT_EQ(LogCapture::count(logs, "info Failed to bind IPv6 socket: "), 1u);
  for (const auto& line : logs) {
    EXPECT_FALSE(line.starts_with("warning ") || line.starts_with("error ")) << line;
  }
  EXPECT_FALSE(public_ipv6_.address());
}

TEST_F(Ipv6DiscoveryTest, AServerThatResolvesOnlyToIpv4FailsWithTheResolveMessage) {
  auto result = run_async(stun_ipv6_query("127.0.0.1:3478"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to resolve STUN ipv6 server address: 127.0.0.1:3478");
}

}  // namespace
}  // namespace libquorvane::common

// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/common/udp_punch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "src/common/rendezvous_link_test_support.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::common {
namespace {

using asio::ip::udp;
using libquorvane::testing::LogCapture;
using test_rendezvous::TestRendezvousProcess;
using PunchResult = base::Result<std::optional<std::vector<std::uint8_t>>>;

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class UdpPunchTest : public ::testing::Test {
 protected:
  // Runs the handshake on a socket connected to `peer`.
  PunchResult punch(std::uint16_t peer, bool wait_for_data,
                    std::chrono::milliseconds deadline = kPunchDeadline) {
    auto socket = std::make_shared<udp::socket>(io_, udp::endpoint(udp::v4(), 0));
    socket->connect(udp::endpoint(asio::ip::address_v4::loopback(), peer));
    auto future =
        asio::co_spawn(io_, udp_punch_handshake(socket, wait_for_data, deadline), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  TestRendezvousProcess start_peer(const std::string& mode) {
    auto server = TestRendezvousProcess::start({"--punch=" + mode});
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    return server ? std::move(*server) : TestRendezvousProcess();
  }

  asio::io_context io_;
};

TEST(PunchDatagram, TagAndLittleEndianToken) {
  auto probe = punch_datagram(PunchKind::kProbe, 0x0102030405060708ull);
  EXPECT_EQ(std::string(probe.begin(), probe.begin() + 4), "QVP?");
  EXPECT_EQ(probe[4], 0x08);
  EXPECT_EQ(probe[11], 0x01);
  std::uint64_t token = 0;
  auto confirmation = punch_datagram(PunchKind::kConfirmation, 42);
  EXPECT_EQ(classify_punch_datagram(confirmation, token), PunchKind::kConfirmation);
  EXPECT_EQ(token, 42u);
  const std::string other = "ABCD12345678";
  EXPECT_EQ(classify_punch_datagram(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(other.data()),
                                              other.size()),
                token),
            PunchKind::kData);
  EXPECT_EQ(classify_punch_datagram(std::span<const std::uint8_t>(probe.data(), 11), token),
            PunchKind::kData);
  // Each half of the token is one 15-bit draw.
  const std::uint64_t t = make_punch_token();
  EXPECT_LE(t >> 32, 32767u);
  EXPECT_LE(t & 0xffffffffu, 32767u);
}

TEST_F(UdpPunchTest, EndsWhenThePeerConfirmsAndAnswersThePeersProbeWithItsToken) {
  auto peer = start_peer("confirm");
  auto result = punch(peer.port("punch"), false);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(*result);
  // The peer's own probe came back confirmed with the peer's token, not ours.
  EXPECT_TRUE(peer.wait_event("punch-confirmation own-token"));
  EXPECT_EQ(peer.count_events("punch-confirmation other-token", std::chrono::milliseconds(50)), 0u);
}

TEST_F(UdpPunchTest, WaitingForDataReturnsThePeersFirstDatagram) {
  struct Case {
    const char* mode;
    const char* data;
  };
  // "data" sends an empty datagram first, which is ignored; "data12" sends twelve bytes with no
  // tag.
  for (const Case& c : {Case{"data", "peer-data"}, Case{"data12", "ABCD12345678"}}) {
    SCOPED_TRACE(c.mode);
    auto peer = start_peer(c.mode);
    auto result = punch(peer.port("punch"), true);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(*result);
    EXPECT_EQ(text(**result), c.data);
  }
}

TEST_F(UdpPunchTest, AConfirmationAloneDoesNotEndAWaitForData) {
  auto peer = start_peer("confirm");
  auto result = punch(peer.port("punch"), true, std::chrono::milliseconds(400));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("1 probes received, acked: true"), std::string::npos)
      << result.error().message();
}

TEST_F(UdpPunchTest, AForeignTokenNeitherEndsNorAcks) {
  auto peer = start_peer("foreign");
  for (bool wait_for_data : {false, true}) {
    auto result = punch(peer.port("punch"), wait_for_data, std::chrono::milliseconds(400));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("acked: false"), std::string::npos)
        << result.error().message();
  }
}

TEST_F(UdpPunchTest, ASilentPeerTimesOutAfterTheProbeSchedule) {
  auto peer = start_peer("silent");
  const auto start = std::chrono::steady_clock::now();
  auto result = punch(peer.port("punch"), false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), base::ErrorKind::kTimeout);
  // 0, 20, 50, 95, 162.5, 263.75, 415.625 ms, then every 200 ms up to 2815.625 ms: 19 probes,
  // one or two fewer when the machine is slow.
  unsigned probes = 0;
  ASSERT_EQ(std::sscanf(result.error().message().c_str(), "UDP punch is timed out, %u probes sent",
                        &probes),
            1);
  EXPECT_GE(probes, 17u);
  EXPECT_LE(probes, 19u);
  EXPECT_NE(result.error().message().find(", 0 probes received, acked: false, 0 recv errors"),
            std::string::npos)
      << result.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(2990));
  EXPECT_EQ(peer.count_events("punch-probe", std::chrono::milliseconds(100)), probes);
}

TEST_F(UdpPunchTest, AClosedPortCountsReceiveErrorsAsLoss) {
  std::uint16_t closed = 0;
  {
    udp::socket probe(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = probe.local_endpoint().port();
  }
  LogCapture::get().take();
  auto result = punch(closed, false, std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  unsigned sent = 0, received = 0, errors = 0;
  ASSERT_EQ(std::sscanf(result.error().message().c_str(),
                        "UDP punch is timed out, %u probes sent, %u probes received, acked: "
                        "false, %u recv errors absorbed",
                        &sent, &received, &errors),
            3)
      << result.error().message();
  EXPECT_GT(errors, 0u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "UDP punch recv error (treated as loss)"),
            1u);
}

TEST_F(UdpPunchTest, ADatagramLeftFromAnEarlierAttemptIsDrained) {
  // An in-process peer: it leaves a stale datagram in our socket, then confirms our probe.
  udp::socket peer(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto socket =
      std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket->connect(peer.local_endpoint());
  peer.connect(socket->local_endpoint());
  const std::string stale = "stale";
  peer.send(asio::buffer(stale));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::co_spawn(
      io_,
      [&peer]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> buffer;
        std::size_t n = co_await peer.async_receive(asio::buffer(buffer), asio::use_awaitable);
        std::uint64_t token = 0;
        if (classify_punch_datagram(std::span<const std::uint8_t>(buffer.data(), n), token) ==
            PunchKind::kProbe) {
          auto confirmation = punch_datagram(PunchKind::kConfirmation, token);
          co_await peer.async_send(asio::buffer(confirmation), asio::use_awaitable);
        }
      },
      asio::detached);
  auto future = asio::co_spawn(
      io_, udp_punch_handshake(socket, false, std::chrono::milliseconds(1000)), asio::use_future);
  io_.run();
  auto result = future.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace libquorvane::common

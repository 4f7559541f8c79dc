// The KCP connect over punched UDP sockets on loopback (IPv4 and IPv6), against the accepting
// side's own road (the punch handshake waiting for data, then the conversation accepted): frames
// both ways, a failed punch that ends the arm before any KCP, and a peer that never answers.

#include "src/client/kcp_connect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "libs/base/proto/message_codec.h"
#include "proto/message.pb.h"
#include "src/common/udp_punch.h"
#include "src/kcp_stream/kcp_stream.h"

namespace libquorvane::client {
namespace {

using udp = asio::ip::udp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct SocketPair {
  std::shared_ptr<udp::socket> ours;
  std::shared_ptr<udp::socket> theirs;
};

std::optional<SocketPair> connected_pair(asio::io_context& io, const char* address) {
  boost::system::error_code ec;
  const auto loopback = asio::ip::make_address(address);
  auto ours = std::make_shared<udp::socket>(io);
  auto theirs = std::make_shared<udp::socket>(io);
  ours->open(loopback.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) ours->bind({loopback, 0}, ec);
  if (!ec) theirs->open(loopback.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) theirs->bind({loopback, 0}, ec);
  if (!ec) ours->connect(theirs->local_endpoint(), ec);
  if (!ec) theirs->connect(ours->local_endpoint(), ec);
  if (ec) return std::nullopt;
  return SocketPair{ours, theirs};
}

// The accepting side as the controlled side runs it; answers one frame with "pong".
asio::awaitable<base::Result<std::string>> accept_and_answer(std::shared_ptr<udp::socket> socket) {
  auto punched = co_await common::udp_punch_handshake(socket, true);
  if (!punched) co_return std::unexpected(punched.error());
  kcp_stream::KcpStreamSetup setup;
  setup.role = kcp_stream::KcpRole::kAccept;
  setup.first_datagram = std::move(*punched);
  auto stream = co_await kcp_stream::make_kcp_framed_stream(socket, socket->remote_endpoint(),
                                                            std::move(setup));
  if (!stream) co_return std::unexpected(stream.error());
  auto frame = co_await stream->next();
  if (!frame || !*frame) co_return base::make_error("no frame");
  std::string text((*frame)->begin(), (*frame)->end());
  const std::string pong = "pong";
  (void)co_await stream->send_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size()));
  (void)co_await stream->flush();
  // Stay until the other side has read the answer.
  (void)co_await stream->recv_timeout(1000);
  co_return text;
}

template <class T>
T wait(asio::io_context& io, std::future<T>& future, milliseconds limit = milliseconds(10000)) {
  const auto until = Clock::now() + limit;
  while (future.wait_for(milliseconds(0)) != std::future_status::ready && Clock::now() < until) {
    io.restart();
    io.run_for(milliseconds(5));
  }
  return future.get();
}

TEST(KcpConnect, PunchedSocketCarriesFramesBothWays) {
  struct Case {
    const char* address;
    std::string_view label;
  };
  for (const Case c : {Case{"127.0.0.1", "UDP"}, Case{"::1", "IPv6"}}) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    auto pair = connected_pair(io, c.address);
    if (!pair) {
      ADD_FAILURE() << "no loopback socket for " << c.address;
      continue;
    }
    auto peer = asio::co_spawn(io, accept_and_answer(pair->theirs), asio::use_future);
    auto run_client = [&]() -> asio::awaitable<base::Result<std::string>> {
      auto connected = co_await kcp_session_client(c.label, 3000, pair->ours);
      if (!connected) co_return std::unexpected(connected.error());
      EXPECT_EQ(connected->label, c.label);
      EXPECT_EQ(connected->local_addr.port(), pair->ours->local_endpoint().port());
      EXPECT_EQ(connected->local_addr.address(), pair->ours->local_endpoint().address());
      const std::string ping = "ping";
      auto sent = co_await connected->stream.send_bytes(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
      if (!sent) co_return std::unexpected(sent.error());
      auto frame = co_await connected->stream.next();
      if (!frame || !*frame) co_return base::make_error("no answer");
      co_return std::string((*frame)->begin(), (*frame)->end());
    };
    auto client = asio::co_spawn(io, run_client(), asio::use_future);
    auto answer = wait(io, client);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "pong");
    auto heard = wait(io, peer);
    ASSERT_TRUE(heard) << heard.error().message();
    EXPECT_EQ(*heard, "ping");
  }
}

TEST(KcpConnect, FailedPunchEndsTheArmBeforeAnyKcp) {
  asio::io_context io;
  auto pair = connected_pair(io, "127.0.0.1");
  ASSERT_TRUE(pair);
  // The peer never answers a probe; nothing of KCP may reach it either.
  KcpConnectOptions options;
  options.punch_deadline = milliseconds(300);
  auto client =
      asio::co_spawn(io, kcp_session_client("UDP", 3000, pair->ours, options), asio::use_future);
  const auto began = Clock::now();
  auto result = wait(io, client);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("UDP punch is timed out"), std::string::npos)
      << result.error().message();
  EXPECT_LT(Clock::now() - began, milliseconds(2000));
  // Only punch probes arrived.
  std::array<std::uint8_t, 1500> buffer;
  pair->theirs->non_blocking(true);
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = pair->theirs->receive(asio::buffer(buffer), 0, ec);
    if (ec) break;
    std::uint64_t token = 0;
    EXPECT_EQ(
        common::classify_punch_datagram(std::span<const std::uint8_t>(buffer.data(), n), token),
        common::PunchKind::kProbe);
  }
}

TEST(KcpConnect, PeerThatPunchesButNeverOpensTimesOutAndTheIoTaskEnds) {
  asio::io_context io;
  auto pair = connected_pair(io, "127.0.0.1");
  ASSERT_TRUE(pair);
  // The peer confirms the punch and then falls silent.
  auto punch_only = [&]() -> asio::awaitable<void> {
    (void)co_await common::udp_punch_handshake(pair->theirs, false, milliseconds(1000));
    pair->theirs->close();
  };
  auto peer = asio::co_spawn(io, punch_only(), asio::use_future);
  auto client = asio::co_spawn(io, kcp_session_client("UDP", 400, pair->ours), asio::use_future);
  auto result = wait(io, client);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "deadline has elapsed");
  wait(io, peer);
  // Nothing is left running: the conversation's I/O task has ended with the failed connect.
  io.restart();
  io.run_for(milliseconds(500));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace libquorvane::client

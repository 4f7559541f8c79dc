#include "src/kcp_stream/kcp_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "libs/base/random_bytes_test_support.h"
#include "libs/vqz_common/kcp/kcp_segment.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_soak_test_support.h"
#include "tests/support/run_task.h"

namespace libquorvane::kcp_stream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ByteVector = std::vector<std::uint8_t>;
using transport::FramedStream;

using base::testing::random_bytes;

std::shared_ptr<udp::socket> loopback_socket(asio::io_context& io) {
  return std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// Two loopback sockets, each connected to the other.
std::pair<std::shared_ptr<udp::socket>, std::shared_ptr<udp::socket>> connected_pair(
    asio::io_context& io) {
  auto a = loopback_socket(io);
  auto b = loopback_socket(io);
  a->connect(b->local_endpoint());
  b->connect(a->local_endpoint());
  return {a, b};
}

// Checksums off: the kernel then refuses segmented sends on the socket, single datagrams still go.
void refuse_segmentation(udp::socket& socket) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
}

template <class F>
void run(asio::io_context& io, F body, std::chrono::seconds limit = 10s) {
  ASSERT_TRUE(test_support::run_until_done(io, std::move(body), limit));
}

// The accepting side as the punch step leaves it: the first datagram has already been read.
asio::awaitable<base::Result<FramedStream>> accept_side(std::shared_ptr<udp::socket> socket) {
  ByteVector first(kReceiveBufferSize);
  udp::endpoint from;
  const std::size_t n =
      co_await socket->async_receive_from(asio::buffer(first), from, asio::use_awaitable);
  first.resize(n);
  KcpStreamSetup setup;
  setup.role = KcpRole::kAccept;
  setup.first_datagram = std::move(first);
  setup.congestion_control = false;
  co_return co_await make_kcp_framed_stream(socket, from, std::move(setup));
}

asio::awaitable<base::Result<FramedStream>> connect_side(std::shared_ptr<udp::socket> socket,
                                                         udp::endpoint peer) {
  KcpStreamSetup setup;
  setup.role = KcpRole::kConnect;
  setup.congestion_control = false;
  co_return co_await make_kcp_framed_stream(socket, peer, std::move(setup));
}

TEST(KcpStreamTest, FramesRoundTripOverLoopbackUdp) {
  asio::io_context io;
  auto client_socket = loopback_socket(io);
  auto server_socket = loopback_socket(io);
  const auto server_addr = server_socket->local_endpoint();

  // Frames around the segment size and far above it: the stream splits and joins them.
  const std::vector<std::size_t> sizes = {0, 1, 1175, 1176, 1177, 64 * 1024, 300 * 1024};
  run(io, [&]() -> asio::awaitable<void> {
    auto [client, server] =
        co_await (connect_side(client_socket, server_addr) && accept_side(server_socket));
    if (!client || !server) {
      ADD_FAILURE() << (client ? server.error().message() : client.error().message());
      co_return;
    }
    EXPECT_EQ(client->kind(), transport::TransportKind::kTcp);
    EXPECT_EQ(client->local_addr().port(), client_socket->local_endpoint().port());

    // Junk from the peer's address, longer than the receive buffer: cut, refused, harmless.
    server_socket->send(asio::buffer(ByteVector(2000, 0x51)));

    // Nothing has been sent yet: a bounded receive gives nothing and loses nothing.
    auto none = co_await server->recv_timeout(20);
    EXPECT_TRUE(none.has_value() && !none->has_value());

    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const ByteVector up = random_bytes(sizes[i], static_cast<std::uint32_t>(i));
      const ByteVector down = random_bytes(sizes[i] / 2 + 1, static_cast<std::uint32_t>(100 + i));
      auto [sent_up, sent_down] = co_await (client->send(up) && server->send(down));
      EXPECT_TRUE(sent_up.has_value());
      EXPECT_TRUE(sent_down.has_value());
      auto [got_up, got_down] = co_await (server->next() && client->next());
      if (!got_up || !*got_up || !got_down || !*got_down) {
        ADD_FAILURE() << "no frame of " << sizes[i];
        co_return;
      }
      EXPECT_TRUE((*got_up)->to_vector() == up) << sizes[i];
      EXPECT_TRUE((*got_down)->to_vector() == down) << sizes[i];
    }
  });
}

// The runtime of the program has several threads: the stream halves, the I/O tasks and the
// endpoints' timers then run wherever the runtime puts them.
// Full datagrams both ways, which go out as segmented runs and arrive coalesced where the kernel
// offers it, and one by one on sockets where it refuses segmentation (checksums off). Frames of
// 64 KiB make flushes large enough to go to the socket from the flushing thread, beside the I/O
// task's own sends.
class KcpStreamBulkTest : public ::testing::TestWithParam<bool> {};

TEST_P(KcpStreamBulkTest, BulkBothWaysOnAMultiThreadedRuntime) {
  constexpr std::size_t kFrame = 64 * 1024;
  asio::io_context io;
  auto client_socket = loopback_socket(io);
  auto server_socket = loopback_socket(io);
  if (GetParam()) {
    refuse_segmentation(*client_socket);
    refuse_segmentation(*server_socket);
  }
  const auto server_addr = server_socket->local_endpoint();
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [client, server] =
            co_await (connect_side(client_socket, server_addr) && accept_side(server_socket));
        if (!client || !server) {
          ADD_FAILURE() << "no stream";
          co_return;
        }
        auto pump = [](FramedStream& from, FramedStream& to,
                       std::uint32_t seed) -> asio::awaitable<void> {
          auto send_all = [&]() -> asio::awaitable<void> {
            for (std::uint32_t i = 0; i < 24; ++i) {
              auto sent = co_await from.send(random_bytes(kFrame, seed + i));
              EXPECT_TRUE(sent.has_value());
            }
          };
          auto receive_all = [&]() -> asio::awaitable<void> {
            for (std::uint32_t i = 0; i < 24; ++i) {
              auto got = co_await to.next();
              if (!got || !*got) {
                ADD_FAILURE() << "frame " << i << " missing";
                co_return;
              }
              EXPECT_TRUE((*got)->to_vector() == random_bytes(kFrame, seed + i)) << i;
            }
          };
          co_await (send_all() && receive_all());
        };
        co_await (pump(*client, *server, 1) && pump(*server, *client, 1000));
        finished = true;
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(20s); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(SegmentedAndRefused, KcpStreamBulkTest, ::testing::Bool());

TEST(KcpStreamTest, UnansweredOpeningEndsAtTheDeadlineAndStopsTheIoTask) {
  // A peer that is bound but silent, and one whose port is closed: the refusals the socket then
  // reports count as loss, they neither end the attempt early nor the I/O task.
  for (const bool port_closed : {false, true}) {
    SCOPED_TRACE(port_closed ? "closed port" : "silent peer");
    asio::io_context io;
    auto socket = loopback_socket(io);
    auto silent = loopback_socket(io);
    const auto peer = silent->local_endpoint();
    if (port_closed) silent->close();
    run(io, [&]() -> asio::awaitable<void> {
      KcpStreamSetup setup;
      setup.congestion_control = false;
      setup.open_timeout_ms = 300;
      const auto start = std::chrono::steady_clock::now();
      auto stream = co_await open_kcp_stream(socket, peer, std::move(setup));
      if (stream.has_value()) {
        ADD_FAILURE() << "opened without a peer";
        co_return;
      }
      EXPECT_EQ(stream.error().message(), "deadline has elapsed");
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

      // The I/O task lets go of the socket once it has stopped.
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 100 && socket.use_count() > 1; ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(socket.use_count(), 1);
      // The connecting side kept asking for the peer's window meanwhile.
      if (!port_closed) {
        silent->non_blocking(true);
        std::array<std::uint8_t, kReceiveBufferSize> buf{};
        int asks = 0;
        error_code ec;
        while (silent->receive(asio::buffer(buf), 0, ec) >= kcp::kHeaderSize && !ec) ++asks;
        EXPECT_GE(asks, 2);
      }
    });
  }
}

TEST(KcpStreamTest, DroppingTheStreamStopsItsIoTask) {
  asio::io_context io;
  auto client_socket = loopback_socket(io);
  auto server_socket = loopback_socket(io);
  const auto server_addr = server_socket->local_endpoint();
  run(io, [&]() -> asio::awaitable<void> {
    {
      auto [client, server] =
          co_await (connect_side(client_socket, server_addr) && accept_side(server_socket));
      EXPECT_TRUE(client.has_value() && server.has_value());
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 100 && (client_socket.use_count() > 1 || server_socket.use_count() > 1);
         ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(client_socket.use_count(), 1);
    EXPECT_EQ(server_socket.use_count(), 1);
  });
}

// Nothing is in flight when the peer's socket closes, so no unacknowledged data could reveal
// it: the idle probes must. A receive waiting on the idle stream ends with an error once the
// peer has been silent for the dead-link time, and not while the peer is still there.
TEST(KcpStreamTest, PeerSocketClosedWhileIdleEndsAPendingReceiveWithinTheDeadLinkBound) {
  asio::io_context io;
  auto [socket_a, socket_b] = connected_pair(io);
  KcpConfig config = kcp::session_config(false);
  config.dead_link_timeout = 1000ms;
  config.idle_probe_interval = 100ms;
  auto start = [&](std::shared_ptr<udp::socket> socket, KcpRole role) {
    auto endpoint = KcpEndpoint::create(io.get_executor(), config, role);
    auto stop = std::make_shared<StopChannel>(io.get_executor(), 1);
    asio::co_spawn(
        io, kcp_io_loop(socket, endpoint->input_sender(), endpoint->take_output_receiver(), stop),
        asio::detached);
    return KcpStream(std::move(endpoint), std::move(stop));
  };
  KcpStream a = start(socket_a, KcpRole::kConnect);
  KcpStream b = start(socket_b, KcpRole::kAccept);

  const auto body = [&]() -> asio::awaitable<void> {
    auto [opened_a, opened_b] = co_await (a.endpoint()->open() && b.endpoint()->open());
    if (!opened_a || !opened_b) {
      ADD_FAILURE() << "not opened";
      co_return;
    }
    const ByteVector data = random_bytes(5000, 9);
    ByteVector got(data.size());
    co_await (asio::async_write(b, asio::buffer(data), asio::use_awaitable) &&
              asio::async_read(a, asio::buffer(got), asio::use_awaitable));
    EXPECT_EQ(got, data);

    std::optional<std::chrono::steady_clock::time_point> closed_at;
    auto closer = [&]() -> asio::awaitable<void> {
      // Idle for twice the dead-link time with the peer there: the receive keeps waiting.
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(2 * config.dead_link_timeout);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      closed_at = std::chrono::steady_clock::now();
      socket_b->close();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      ByteVector buf(100);
      auto [ec, n] =
          co_await a.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      const auto ended = std::chrono::steady_clock::now();
      if (!closed_at) {
        ADD_FAILURE() << "the receive ended while the peer was there: " << ec.message();
        co_return;
      }
      EXPECT_EQ(ec, asio::error::timed_out);
      EXPECT_EQ(n, 0u);
      EXPECT_GE(ended - *closed_at, config.dead_link_timeout - config.idle_probe_interval - 20ms);
      // The dead-link bound plus scheduling slack for a loaded, sanitized test machine (its
      // timers may fire late by seconds when every core is busy).
      EXPECT_LE(ended - *closed_at, config.dead_link_timeout + 5s);
    };
    co_await (closer() && reader());
    EXPECT_TRUE(a.endpoint()->dead());
  };
  run(io, body, 20s);
}

TEST(KcpStreamTest, CongestionWindowOnlyForExactlyY) {
  struct Case {
    const char* value;
    bool congestion_window;
  };
  const Case cases[] = {{"", false},  {"N", false},    {"y", false}, {"YES", false},
                        {"1", false}, {"true", false}, {"Y", true}};
  for (const auto& c : cases) {
    const KcpConfig config = kcp_config_for_option(c.value);
    EXPECT_EQ(!config.no_congestion_window, c.congestion_window) << c.value;
    // Nothing else depends on the option.
    KcpConfig expected = kcp::session_config(c.congestion_window);
    EXPECT_EQ(config.mtu, 1200u);
    EXPECT_EQ(config.send_window, 1024u);
    EXPECT_EQ(config.receive_window, 1024u);
    EXPECT_EQ(config.interval_ms, 10u);
    EXPECT_EQ(config.fast_resend, 2u);
    EXPECT_TRUE(config.nodelay);
    EXPECT_TRUE(config.stream);
    EXPECT_EQ(config.no_congestion_window, expected.no_congestion_window);
  }
}

// A burst of most of a window waits in the socket before the receive loop first wakes: the loop
// acknowledges what it took after a share of it, before it drains the rest, so that a sender
// waiting on its full window hears back early; and the whole burst reaches the reader in order.
TEST(KcpStreamTest, BurstInTheSocketIsAcknowledgedBeforeItIsDrained) {
  asio::io_context io;
  auto [socket, peer_socket] = connected_pair(io);
  socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes));
  peer_socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes));

  const KcpConfig config = kcp::session_config(false);
  std::vector<ByteVector> burst;
  KcpEngine peer(7, config,
                 [&](std::span<const std::uint8_t> d) { burst.emplace_back(d.begin(), d.end()); });
  constexpr std::size_t kSegments = 600;
  const ByteVector data = random_bytes(kSegments * peer.mss(), 41);
  ASSERT_EQ(peer.send(data), data.size());
  peer.update(std::chrono::steady_clock::now());
  peer.flush_at(std::chrono::steady_clock::now());
  ASSERT_GE(burst.size(), kSegments);
  // Sent as a peer's stream sends it, in segmented runs, which the receiving socket keeps whole.
  std::vector<std::span<const std::uint8_t>> spans(burst.begin(), burst.end());
  transport::SendOffload offload;
  for (std::span<const std::span<const std::uint8_t>> rest(spans); !rest.empty();) {
    error_code ec;
    const std::size_t n = transport::send_batch(peer_socket->native_handle(), rest, ec, &offload);
    ASSERT_FALSE(ec) << ec.message();
    rest = rest.subspan(n);
  }

  auto endpoint = KcpEndpoint::create(io.get_executor(), config, KcpRole::kAccept);
  auto stop = std::make_shared<StopChannel>(io.get_executor(), 1);
  asio::co_spawn(
      io, kcp_io_loop(socket, endpoint->input_sender(), endpoint->take_output_receiver(), stop),
      asio::detached);
  KcpStream stream(std::move(endpoint), std::move(stop));

  std::optional<std::uint32_t> first_una;
  const auto body = [&]() -> asio::awaitable<void> {
    auto first_ack = [&]() -> asio::awaitable<void> {
      ByteVector d(kReceiveBufferSize);
      while (!first_una) {
        const std::size_t n =
            co_await peer_socket->async_receive(asio::buffer(d), asio::use_awaitable);
        for (std::size_t at = 0; at + kcp::kHeaderSize <= n;) {
          const auto h = kcp::decode_header(std::span(d).subspan(at, n - at));
          if (!h) break;
          if (h->cmd == kcp::Command::kAck) {
            first_una = h->una;
            break;
          }
          at += kcp::kHeaderSize + h->len;
        }
      }
    };
    ByteVector got(data.size());
    co_await (first_ack() && asio::async_read(stream, asio::buffer(got), asio::use_awaitable));
    EXPECT_EQ(got, data);
  };
  run(io, body);
  ASSERT_TRUE(first_una.has_value());
  EXPECT_GT(*first_una, 0u);
  // No more than an eighth of the window before the first acknowledgement.
  EXPECT_LE(*first_una, config.receive_window / 8);
}

struct StreamPair {
  std::optional<FramedStream> client;
  std::optional<FramedStream> server;
};

// Thousands of frames with gaps of 0 to 2 ms against 1 ms receive deadlines, on one thread and on
// four. A KCP read cancelled by its deadline must give back nothing it took from the engine, and
// the cancellation must stay safe while the engine completes reads on other threads.
// Also on sockets that refuse segmented sends.
class KcpStreamSoakTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(KcpStreamSoakTest, EveryFrameArrivesOnceInOrder) {
  const auto [threads, refused] = GetParam();
  asio::io_context io;
  auto client_socket = loopback_socket(io);
  auto server_socket = loopback_socket(io);
  if (refused) {
    refuse_segmentation(*client_socket);
    refuse_segmentation(*server_socket);
  }
  const auto server_addr = server_socket->local_endpoint();
  auto pair = transport::testing::run_on_threads(
      io,
      [&]() -> asio::awaitable<StreamPair> {
        auto [client, server] =
            co_await (connect_side(client_socket, server_addr) && accept_side(server_socket));
        StreamPair out;
        if (client) out.client = std::move(*client);
        if (server) out.server = std::move(*server);
        co_return out;
      }(),
      1);
  ASSERT_TRUE(pair.client && pair.server);
  auto report = transport::testing::run_on_threads(
      io, transport::testing::soak(*pair.client, *pair.server, transport::testing::kSoakFrames, 3),
      threads);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.received, transport::testing::kSoakFrames);
  EXPECT_GT(report.timeouts, 0u);
  pair.client->close();
  pair.server->close();
  io.restart();
  io.run_for(200ms);
}

INSTANTIATE_TEST_SUITE_P(OneAndFourThreads, KcpStreamSoakTest,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::Bool()));

}  // namespace
}  // namespace libquorvane::kcp_stream

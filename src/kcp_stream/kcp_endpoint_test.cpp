#include "src/kcp_stream/kcp_endpoint.h"

#include <gtest/gtest.h>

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
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "libs/base/random_bytes_test_support.h"
#include "src/kcp_stream/kcp_stream.h"
#include "tests/support/run_task.h"

namespace libquorvane::kcp_stream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ByteVector = std::vector<std::uint8_t>;

using base::testing::random_bytes;

using DropFn = std::function<bool(std::span<const std::uint8_t>)>;

// Drops a seeded share of datagrams.
DropFn random_loss(double loss, std::uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, loss](std::span<const std::uint8_t>) {
    return std::uniform_real_distribution<double>(0, 1)(*rng) < loss;
  };
}

// Carries one endpoint's output into the other's input a batch at a time, as the socket loop
// does, leaving out the datagrams `drop` picks.
asio::awaitable<void> pump(std::shared_ptr<KcpOutput> from, KcpInputSender to, DropFn drop) {
  DatagramBatch batch;
  std::vector<std::span<const std::uint8_t>> kept;
  while (co_await from->next(batch)) {
    kept.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!drop(batch[i])) kept.push_back(batch[i]);
    }
    if (!kept.empty() && !to.send(std::span<const std::span<const std::uint8_t>>(kept))) {
      co_return;
    }
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Two endpoints joined in memory, both opened.
class KcpEndpointTest : public testing::Test {
 protected:
  // `up` replaces the random loss from connector to acceptor.
  void open_pair(const KcpConfig& config, double loss = 0, DropFn up = nullptr) {
    auto ex = io.get_executor();
    connector = KcpEndpoint::create(ex, config, KcpRole::kConnect);
    acceptor = KcpEndpoint::create(ex, config, KcpRole::kAccept);
    asio::co_spawn(ex,
                   pump(connector->take_output_receiver(), acceptor->input_sender(),
                        up ? std::move(up) : random_loss(loss, 1)),
                   asio::detached);
    asio::co_spawn(
        ex, pump(acceptor->take_output_receiver(), connector->input_sender(), random_loss(loss, 2)),
        asio::detached);
    run([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await (connector->open() && acceptor->open());
      EXPECT_TRUE(a.has_value());
      EXPECT_TRUE(b.has_value());
    });
    ASSERT_TRUE(connector->is_open());
    ASSERT_TRUE(acceptor->is_open());
  }

  // Runs `body()` to its end; the pumps stay for the next run.
  template <class F>
  void run(F body) {
    ASSERT_TRUE(test_support::run_until_done(io, std::move(body), 10s));
  }

  void TearDown() override {
    if (connector) connector->close();
    if (acceptor) acceptor->close();
    io.restart();
    io.run_for(100ms);
  }

  // The endpoints as Asio streams (no I/O task: the pumps carry the datagrams).
  KcpStream stream(std::shared_ptr<KcpEndpoint> endpoint) { return KcpStream(endpoint, nullptr); }

  asio::io_context io;
  std::shared_ptr<KcpEndpoint> connector;
  std::shared_ptr<KcpEndpoint> acceptor;
};

TEST_F(KcpEndpointTest, AcceptorTakesTheConnectorsConversationAndBytesFlowBothWays) {
  open_pair(kcp::session_config(false), 0.05);
  EXPECT_EQ(acceptor->conv(), connector->conv());
  EXPECT_NE(connector->conv(), 0u);

  auto a = stream(connector);
  auto b = stream(acceptor);
  const ByteVector up = random_bytes(300000, 1);
  const ByteVector down = random_bytes(5000, 2);
  run([&]() -> asio::awaitable<void> {
    ByteVector got_up(up.size()), got_down(down.size());
    co_await (asio::async_write(a, asio::buffer(up), asio::use_awaitable) &&
              asio::async_write(b, asio::buffer(down), asio::use_awaitable) &&
              asio::async_read(b, asio::buffer(got_up), asio::use_awaitable) &&
              asio::async_read(a, asio::buffer(got_down), asio::use_awaitable));
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
  });
}

// A waiting read takes what arrives in order straight into its buffer, the rest goes through the
// engine's queue: reads of pieces smaller and larger than a segment, under loss, get every byte
// once and in order.
TEST_F(KcpEndpointTest, ReadsOfAnySizeUnderLossGetEveryByteInOrder) {
  open_pair(kcp::session_config(false), 0.03);
  auto a = stream(connector);
  auto b = stream(acceptor);
  const ByteVector data = random_bytes(400000, 21);
  run([&]() -> asio::awaitable<void> {
    ByteVector got;
    auto reader = [&]() -> asio::awaitable<void> {
      const std::array<std::size_t, 4> sizes{700, 3001, 1176, 65536};
      ByteVector piece(65536);
      for (std::size_t i = 0; got.size() < data.size(); ++i) {
        const std::size_t n = co_await b.async_read_some(
            asio::buffer(piece.data(), sizes[i % sizes.size()]), asio::use_awaitable);
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      }
    };
    co_await (asio::async_write(a, asio::buffer(data), asio::use_awaitable) && reader());
    EXPECT_TRUE(got == data);
  });
}

TEST_F(KcpEndpointTest, CancelledReadLosesNothing) {
  open_pair(kcp::session_config(false));
  auto a = stream(connector);
  auto b = stream(acceptor);
  run([&]() -> asio::awaitable<void> {
    ByteVector buf(100);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(30ms);
    auto first = co_await (b.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the read was cancelled

    const ByteVector data = random_bytes(100, 3);
    co_await asio::async_write(a, asio::buffer(data), asio::use_awaitable);
    co_await asio::async_read(b, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(buf, data);
  });
}

TEST_F(KcpEndpointTest, DeadPeerFailsPendingOperations) {
  KcpConfig config = kcp::session_config(false);
  config.dead_link_timeout = 300ms;
  open_pair(config);
  auto a = stream(connector);
  acceptor->close();  // the peer vanishes without a word
  run([&]() -> asio::awaitable<void> {
    const ByteVector data = random_bytes(2000, 4);
    co_await asio::async_write(a, asio::buffer(data), asio::use_awaitable);
    ByteVector buf(10);
    const auto start = std::chrono::steady_clock::now();
    auto [ec, n] =
        co_await a.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    auto [wec, wn] =
        co_await a.async_write_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::timed_out);
  });
  EXPECT_TRUE(connector->dead());
}

// A segment lost near the end of a burst has only a few behind it, and the receiver gets the
// whole burst as one batch: the acks of those few still make the sender resend it at once. The
// update interval of 2 s keeps the time-out from doing it within the test's second.
TEST_F(KcpEndpointTest, LossNearTheEndOfABurstIsResentByTheAcksBehindIt) {
  KcpConfig config = kcp::session_config(false);
  config.interval_ms = 2000;
  constexpr std::uint32_t kDroppedSn = 60;  // three segments behind it
  bool dropped = false;
  open_pair(config, 0, [&](std::span<const std::uint8_t> d) {
    const auto h = kcp::decode_header(d);
    if (dropped || !h || h->cmd != kcp::Command::kPush || h->sn != kDroppedSn) return false;
    dropped = true;
    return true;
  });
  auto a = stream(connector);
  auto b = stream(acceptor);
  const ByteVector data = random_bytes(64 * std::size_t{1176}, 7);
  run([&]() -> asio::awaitable<void> {
    ByteVector got(data.size());
    auto done = co_await ((asio::async_write(a, asio::buffer(data), asio::use_awaitable) &&
                           asio::async_read(b, asio::buffer(got), asio::use_awaitable)) ||
                          sleep_for(1000ms));
    EXPECT_EQ(done.index(), 0u) << "the lost segment waited for the time-out";
    EXPECT_TRUE(got == data);
  });
  EXPECT_TRUE(dropped);
}

TEST_F(KcpEndpointTest, FastWriterWaitsForASlowReader) {
  KcpConfig config = kcp::session_config(false);
  config.max_send_queue = 32;
  open_pair(config);
  auto a = stream(connector);
  auto b = stream(acceptor);
  const ByteVector data = random_bytes(4 << 20, 5);
  run([&]() -> asio::awaitable<void> {
    std::size_t written = 0;
    auto writer = [&]() -> asio::awaitable<void> {
      while (written < data.size()) {
        written += co_await a.async_write_some(asio::buffer(data) + written, asio::use_awaitable);
      }
    };
    // Nobody reads: the writer stalls once its queue and the reader's window are full.
    auto stalled = co_await (writer() || sleep_for(300ms));
    EXPECT_EQ(stalled.index(), 1u);
    const std::size_t bound = (32 + 1024 + 1) * std::size_t{1176};
    EXPECT_LE(written, bound);
    // The reader catches up: everything arrives, in order.
    ByteVector got(data.size());
    co_await (writer() && asio::async_read(b, asio::buffer(got), asio::use_awaitable));
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data);
  });
}

// The output between engine and socket: batches published while nobody takes them pile up to
// the capacity and no further (the rest is lost, as on a full socket), in order; a taker on
// another thread gets each datagram once; closing wakes a waiting taker with false.
TEST(KcpOutputTest, QueueIsCappedKeepsOrderAndClosingEndsTheTaker) {
  asio::io_context io;
  auto output = std::make_shared<KcpOutput>(io.get_executor());
  auto datagram = [](std::uint32_t i) {
    ByteVector d(4 + i % 50);
    std::memcpy(d.data(), &i, 4);
    return d;
  };
  DatagramBatch staged;
  std::uint32_t next = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < KcpOutput::kCapacity / 2 + 7; ++i) staged.push(datagram(next++));
    output->publish(staged);
    EXPECT_TRUE(staged.empty());
  }

  DatagramBatch taken;
  bool closed_seen = false;
  std::size_t after_close = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await output->next(taken));
        // Nothing queued now: this waits until the output closes.
        DatagramBatch more;
        closed_seen = !co_await output->next(more);
        after_close = more.size();
      },
      asio::detached);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    output->close();
  });
  io.run_for(5s);
  closer.join();

  ASSERT_EQ(taken.size(), KcpOutput::kCapacity);
  for (std::uint32_t i = 0; i < taken.size(); ++i) {
    ASSERT_EQ(ByteVector(taken[i].begin(), taken[i].end()), datagram(i)) << i;
  }
  EXPECT_TRUE(closed_seen);
  EXPECT_EQ(after_close, 0u);
  // Published after close: dropped, and the taker keeps seeing the close.
  staged.push(datagram(1));
  output->publish(staged);
  bool still_closed = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { still_closed = !co_await output->next(taken); },
      asio::detached);
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(still_closed);
}

// A flush's datagrams go straight through the direct sender only while nothing is queued or in
// the taker's hands, and only when there are enough of them; what the sender does not take is
// queued behind, so the taker and the sender together see every datagram once, in order. A
// sender that asks to stop is not asked again until the taker has dealt with what was queued
// behind and comes back for more.
TEST(KcpOutputTest, DirectSendKeepsOrderWithTheQueue) {
  asio::io_context io;
  auto output = std::make_shared<KcpOutput>(io.get_executor());
  std::vector<ByteVector> store;
  std::uint32_t next = 0;
  auto flush = [&](std::size_t n) {
    store.clear();
    for (std::size_t i = 0; i < n; ++i) {
      ByteVector d(4 + next % 7);
      std::memcpy(d.data(), &next, 4);
      ++next;
      store.push_back(std::move(d));
    }
    std::vector<std::span<const std::uint8_t>> spans(store.begin(), store.end());
    output->hand_over(spans);
  };
  std::vector<std::uint32_t> seen;  // in the order the wire would carry them
  auto record = [&](std::span<const std::uint8_t> d) {
    std::uint32_t i = 0;
    std::memcpy(&i, d.data(), 4);
    seen.push_back(i);
  };
  std::size_t budget = 0;  // datagrams the socket takes before its buffer is full
  bool stop_next = false;
  std::size_t direct_calls = 0;
  output->set_direct_send([&](KcpOutput::Datagrams datagrams, bool& stop) {
    ++direct_calls;
    stop = stop_next;
    const std::size_t n = std::min(budget, datagrams.size());
    for (std::size_t i = 0; i < n; ++i) record(datagrams[i]);
    budget -= n;
    return n;
  });
  DatagramBatch batch;
  // The taker asks for its next batch, and the loop runs for `run`: `got` says whether it had one.
  auto ask = [&](bool& got, std::chrono::milliseconds run) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await output->next(batch); }, asio::detached);
    io.restart();
    io.run_for(run);
  };
  auto take = [&] {
    bool got = false;
    ask(got, 100ms);
    if (got) {
      for (std::size_t i = 0; i < batch.size(); ++i) record(batch[i]);
    }
    return got;
  };
  const std::size_t big = KcpOutput::kDirectMin;

  budget = big + 5;
  flush(big);  // all direct
  flush(3);    // too few: queued
  flush(big);  // queue not empty: queued behind
  EXPECT_EQ(direct_calls, 1u);
  ASSERT_TRUE(take());  // the taker holds what was queued
  flush(big);           // the taker is busy: queued
  EXPECT_EQ(direct_calls, 1u);
  ASSERT_TRUE(take());  // ...and gets it on its next call
  // The taker waits with nothing queued: a large flush goes direct, as far as the socket takes
  // it (5 left), and the rest is queued for the taker.
  bool waiting_got = false;
  ask(waiting_got, 20ms);
  flush(big);
  EXPECT_EQ(direct_calls, 2u);
  io.restart();
  io.run_for(100ms);
  ASSERT_TRUE(waiting_got);
  for (std::size_t i = 0; i < batch.size(); ++i) record(batch[i]);
  // A sender that stops is not asked again while the taker has not come back.
  budget = 1000;
  stop_next = true;
  bool last_got = false;
  ask(last_got, 20ms);
  flush(big);
  flush(big);
  EXPECT_EQ(direct_calls, 3u);
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(last_got);
  for (std::size_t i = 0; i < batch.size(); ++i) record(batch[i]);
  // The taker has sent what was queued behind the stop and waits again: direct once more.
  stop_next = false;
  bool again_got = false;
  ask(again_got, 20ms);
  flush(big);
  EXPECT_EQ(direct_calls, 4u);
  EXPECT_FALSE(again_got);  // all of it went direct: nothing for the taker

  ASSERT_EQ(seen.size(), next);
  for (std::uint32_t i = 0; i < next; ++i) ASSERT_EQ(seen[i], i);
  output->close();
}

// The endpoint's flushes through a direct sender, as the socket loop installs one: datagrams in
// sequence order on the wire (full segments sent from where they are kept among short ones and
// acks), every byte delivered in order under loss, and the kept memory never reused while a
// datagram of it is still to be sent (the sender copies at once, as the socket does).
TEST_F(KcpEndpointTest, DirectSendsCarryEveryByteInOrderUnderLoss) {
  auto ex = io.get_executor();
  connector = KcpEndpoint::create(ex, kcp::session_config(false), KcpRole::kConnect);
  acceptor = KcpEndpoint::create(ex, kcp::session_config(false), KcpRole::kAccept);
  auto up = connector->take_output_receiver();
  auto into_acceptor = acceptor->input_sender();
  auto drop = random_loss(0.02, 3);
  std::uint32_t first_sends_out_of_order = 0;
  std::optional<std::uint32_t> newest;
  // Sees every datagram as it goes on the wire, sent directly or taken from the queue.
  DropFn on_wire = [&](std::span<const std::uint8_t> d) {
    for (auto rest = d; rest.size() >= kcp::kHeaderSize;) {
      const auto h = kcp::decode_header(rest);
      if (!h) break;
      // A resend goes back in the sequence; a first send follows the newest one.
      if (h->cmd == kcp::Command::kPush) {
        if (!newest || static_cast<std::int32_t>(h->sn - *newest) > 0) {
          if (newest && h->sn != *newest + 1) ++first_sends_out_of_order;
          newest = h->sn;
        }
      }
      rest = rest.subspan(std::min(rest.size(), kcp::kHeaderSize + h->len));
    }
    return drop(d);
  };
  std::size_t direct_datagrams = 0;
  up->set_direct_send([&](KcpOutput::Datagrams datagrams, bool&) {
    // Copied at once, as the socket does, and delivered after the call.
    std::vector<ByteVector> wire;
    for (const auto& d : datagrams) {
      if (!on_wire(d)) wire.emplace_back(d.begin(), d.end());
    }
    direct_datagrams += datagrams.size();
    asio::post(io, [into_acceptor, batch = std::move(wire)] {
      std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
      if (!spans.empty()) (void)into_acceptor.send(spans);
    });
    return datagrams.size();
  });
  asio::co_spawn(ex, pump(up, acceptor->input_sender(), on_wire), asio::detached);
  asio::co_spawn(
      ex, pump(acceptor->take_output_receiver(), connector->input_sender(), random_loss(0.02, 4)),
      asio::detached);
  run([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await (connector->open() && acceptor->open());
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b.has_value());
  });
  auto a = stream(connector);
  auto b = stream(acceptor);
  // Writes that end inside a segment, so that flushes mix full and short ones.
  const ByteVector data = random_bytes((3 << 20) + 777, 8);
  ByteVector got(data.size());
  run([&]() -> asio::awaitable<void> {
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min<std::size_t>(100'001, data.size() - at);
        co_await asio::async_write(a, asio::buffer(data.data() + at, n), asio::use_awaitable);
        at += n;
      }
    };
    co_await (writer() && asio::async_read(b, asio::buffer(got), asio::use_awaitable));
  });
  EXPECT_TRUE(got == data);
  EXPECT_GT(direct_datagrams, 1000u);
  EXPECT_EQ(first_sends_out_of_order, 0u);
}

// A flush waits for a writer that keeps adding bytes only a few turns: a writer that never
// stops (one byte at a time, so the queue stays far from full) still gets its first byte to the
// peer within a few dozen writes.
TEST_F(KcpEndpointTest, AWriterThatNeverStopsDoesNotHoldItsFlushBack) {
  open_pair(kcp::session_config(false));
  auto a = stream(connector);
  auto b = stream(acceptor);
  std::size_t written = 0;
  bool seen = false;
  run([&]() -> asio::awaitable<void> {
    auto writer = [&]() -> asio::awaitable<void> {
      const std::uint8_t byte = 7;
      while (!seen && written < 100'000) {
        co_await asio::async_write(a, asio::buffer(&byte, 1), asio::use_awaitable);
        ++written;
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      std::uint8_t got = 0;
      co_await asio::async_read(b, asio::buffer(&got, 1), asio::use_awaitable);
      EXPECT_EQ(got, 7);
      seen = true;
    };
    co_await (writer() && reader());
  });
  EXPECT_TRUE(seen);
  EXPECT_LT(written, 1000u);
}

TEST_F(KcpEndpointTest, ClosedEndpointRefusesInputAndOperations) {
  open_pair(kcp::session_config(false));
  auto input = acceptor->input_sender();
  acceptor->close();
  const ByteVector datagram(24, 0);
  EXPECT_FALSE(input.send(datagram));
  auto b = stream(acceptor);
  run([&]() -> asio::awaitable<void> {
    ByteVector buf(10);
    auto [ec, n] =
        co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
  acceptor.reset();
  EXPECT_FALSE(input.send(datagram));
}

}  // namespace
}  // namespace libquorvane::kcp_stream

#include "libs/vqz_common/transport/stream_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_soak_test_support.h"

namespace vqz_common::transport {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using transport::testing::tcp_pair;

constexpr std::uint32_t kBatch = 8;
// Enough frames of the sizes below for both threads of each side to be busy the whole time:
// small ones, ones written behind, and ones sealed beside their work and opened two at once.
constexpr std::uint32_t kMinRounds = 250;
constexpr std::size_t kSizes[] = {300, 20000, 70000, 90000, 5000, 70000};

Key key_of(std::uint8_t fill) {
  Key key;
  key.fill(fill);
  return key;
}

// Frame `n`: its number (4 bytes), whether it ends the exchange, then a filler of its number.
Payload frame(std::uint32_t n, bool last) {
  Payload p(kSizes[n % std::size(kSizes)], static_cast<std::uint8_t>(n * 13));
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(n >> (8 * b));
  p[4] = last ? 1 : 0;
  return p;
}

struct Side {
  std::uint32_t sent = 0, received = 0;
  std::string failure;
};

// One batch of frames out, the large ones beside the count of `besides`.
asio::awaitable<bool> send_batch(FramedStream& stream, Side& side, bool last,
                                 std::atomic<int>& besides) {
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    const Payload p = frame(side.sent, last && i + 1 == kBatch);
    auto sent = co_await stream.send_beside(p, [&] { besides.fetch_add(1); });
    if (!sent) {
      side.failure = "send " + std::to_string(side.sent) + ": " + sent.error().message();
      co_return false;
    }
    ++side.sent;
  }
  co_return true;
}

// One batch in, each frame checked; false on a fault. `last` tells whether the batch ended the
// exchange.
asio::awaitable<bool> receive_batch(FramedStream& stream, Side& side, bool& last) {
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    auto got = co_await stream.next();
    if (!got || !*got) {
      side.failure = got ? "end of stream" : "receive: " + got.error().message();
      co_return false;
    }
    const std::vector<std::uint8_t> bytes = (*got)->to_vector();
    const Payload expected = frame(side.received, i + 1 == kBatch && bytes.size() > 4 && bytes[4]);
    if (bytes != std::vector<std::uint8_t>(expected.begin(), expected.end())) {
      side.failure = "frame " + std::to_string(side.received) + " out of place";
      co_return false;
    }
    last = bytes[4] == 1;
    ++side.received;
  }
  co_return true;
}

// Batches back and forth, the leader's first, until the leader has seen `stop` (and gone on
// for `after` more rounds) with at least kMinRounds done; then the leader's last batch and the
// answer to it.
asio::awaitable<void> lead(FramedStream& stream, Side& side, const std::atomic<bool>& stop,
                           std::uint32_t after, std::atomic<int>& besides) {
  std::uint32_t rounds_after = 0;
  for (std::uint32_t round = 0;; ++round) {
    if (stop.load()) ++rounds_after;
    const bool last = round + 1 >= kMinRounds && rounds_after > after;
    if (!co_await send_batch(stream, side, last, besides)) co_return;
    bool answer_last = false;
    if (!co_await receive_batch(stream, side, answer_last)) co_return;
    if (last) co_return;
  }
}

asio::awaitable<void> follow(FramedStream& stream, Side& side, std::atomic<int>& besides) {
  for (;;) {
    bool last = false;
    if (!co_await receive_batch(stream, side, last)) co_return;
    if (!co_await send_batch(stream, side, last, besides)) co_return;
    if (last) co_return;
  }
}

// One TCP connection keyed on `threads`, exchanged on a runtime of two threads.
struct KeyedPair {
  explicit KeyedPair(StreamThreads& threads) {
    auto sockets = tcp_pair(io);
    leader = make_tcp_framed_stream(AnyStream(std::move(sockets.client)), {});
    follower = make_tcp_framed_stream(AnyStream(std::move(sockets.server)), {});
    leader.set_encryption(SessionEncryption::direction_keys(key_of(1), key_of(2)), threads);
    follower.set_encryption(SessionEncryption::direction_keys(key_of(2), key_of(1)), threads);
  }

  void exchange(const std::atomic<bool>& stop, std::uint32_t after) {
    auto both = [this, &stop, after]() -> asio::awaitable<bool> {
      co_await (lead(leader, leading, stop, after, besides) &&
                follow(follower, following, besides));
      co_return true;
    };
    testing::run_on_threads(io, both(), 2, std::chrono::seconds(240));
  }

  void expect_whole(const char* name) {
    EXPECT_EQ(leading.failure, "") << name;
    EXPECT_EQ(following.failure, "") << name;
    EXPECT_GE(leading.sent, kMinRounds * kBatch) << name;
    EXPECT_EQ(leading.sent, following.received) << name;
    EXPECT_EQ(following.sent, leading.received) << name;
    EXPECT_EQ(leading.sent, following.sent) << name;
    EXPECT_EQ(besides.load(), static_cast<int>(leading.sent + following.sent)) << name;
  }

  // Declared first: the runtime goes after the streams, and before the threads they were keyed
  // on.
  asio::io_context io;
  FramedStream leader, follower;
  Side leading, following;
  std::atomic<int> besides{0};
};

// Two sets of stream threads, each carrying the keyed traffic of its own connection both ways:
// one set ends with its streams while the other's traffic goes on, and that traffic loses
// nothing, neither before nor after.
TEST(StreamThreadsTest, OneSetEndsWithItsStreamsWhileTheOtherCarriesOn) {
  auto first = std::make_unique<StreamThreads>();
  auto second = std::make_unique<StreamThreads>();
  auto going_on = std::make_unique<KeyedPair>(*second);
  std::atomic<bool> first_gone{false};
  std::thread beside([&] { going_on->exchange(first_gone, 20); });

  {
    auto ending = std::make_unique<KeyedPair>(*first);
    const std::atomic<bool> at_once{true};
    ending->exchange(at_once, 0);
    ending->expect_whole("the set that ends");
  }
  first.reset();
  first_gone.store(true);

  beside.join();
  going_on->expect_whole("the set that goes on");
  going_on.reset();
  second.reset();
}

}  // namespace
}  // namespace vqz_common::transport

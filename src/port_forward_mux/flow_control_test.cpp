#include "src/port_forward_mux/flow_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "src/port_forward_mux/channel_id.h"

namespace libquorvane::port_forward_mux {
namespace {

TEST(Charge, SmallChunksCostSixtyFourAndHugeOnesAreCapped) {
  struct Case {
    std::uint64_t n;
    std::uint32_t cost;
  };
  const Case cases[] = {
      {0, 0},
      {1, 64},
      {63, 64},
      {64, 64},
      {65, 65},
      {65'536, 65'536},
      {4'294'967'295u, 4'294'967'295u},
      {4'294'967'296u, 4'294'967'295u},
      {~std::uint64_t{0}, 4'294'967'295u},
  };
  for (const auto& c : cases) EXPECT_EQ(charge(c.n), c.cost) << c.n;
}

TEST(InitialWindows, AcceptorSendWindowIsClampedAndOpenedCreditIsTheExcess) {
  struct Case {
    std::uint32_t advertised;
    std::uint32_t send_window;
    std::uint32_t credit_on_opened;
  };
  const Case cases[] = {
      {0, 65'536, 0},
      {1, 65'536, 0},
      {65'536, 65'536, 0},
      {65'537, 65'537, 1},
      {262'144, 262'144, 196'608},
      {1'000'000, 262'144, 1'000'000 - 65'536},
      {4'294'967'295u, 262'144, 4'294'967'295u - 65'536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptor_send_window(c.advertised), c.send_window) << c.advertised;
    EXPECT_EQ(opened_credit(c.advertised), c.credit_on_opened) << c.advertised;
  }
  // Whatever the credit, the opener's send window stays within MAX_WINDOW.
  boost::asio::io_context io;
  SendWindow window(io.get_executor(), INITIAL_WINDOW);
  window.add(opened_credit(1'000'000));
  EXPECT_EQ(window.window(), MAX_WINDOW);
}

TEST(ReceiveWindow, TheOneThousandTwentyFifthOneByteFrameOverruns) {
  ReceiveWindow window(INITIAL_WINDOW);
  for (int i = 0; i < 1'024; ++i) ASSERT_TRUE(window.charge_incoming(1)) << i;
  EXPECT_EQ(window.window(), 0u);
  EXPECT_FALSE(window.charge_incoming(1));
  EXPECT_EQ(window.window(), 0u);          // an overrun leaves the window as it was
  EXPECT_TRUE(window.charge_incoming(0));  // an empty frame costs nothing
}

TEST(ReceiveWindow, OverrunLeavesTheWindowUnchanged) {
  ReceiveWindow window(100);
  EXPECT_FALSE(window.charge_incoming(101));
  EXPECT_EQ(window.window(), 100u);
  EXPECT_TRUE(window.charge_incoming(100));
  EXPECT_EQ(window.window(), 0u);
}

TEST(ReceiveWindow, CreditReturnsInBatches) {
  struct Case {
    const char* name;
    std::uint64_t chunk;
    int chunks;
    std::vector<std::uint32_t> updates;
    std::uint32_t unreturned_after;
  };
  const Case cases[] = {
      {"ten chunks of 10,000", 10'000, 10, {}, 100'000},
      {"two chunks of 65,536", 65'536, 2, {131'072}, 0},
      {"2,048 chunks of one byte", 1, 2'048, {131'072}, 0},
      {"2,047 chunks of one byte", 1, 2'047, {}, 131'008},
      {"one chunk of 200,000", 200'000, 1, {200'000}, 0},
      {"five chunks of 65,536", 65'536, 5, {131'072, 131'072}, 65'536},
  };
  for (const auto& c : cases) {
    ReceiveWindow window(MAX_WINDOW);
    std::vector<std::uint32_t> updates;
    for (int i = 0; i < c.chunks; ++i) {
      ASSERT_TRUE(window.charge_incoming(c.chunk) || c.chunk > MAX_WINDOW) << c.name;
      if (auto add = window.consume(c.chunk)) updates.push_back(*add);
    }
    EXPECT_EQ(updates, c.updates) << c.name;
    EXPECT_EQ(window.unreturned(), c.unreturned_after) << c.name;
  }
}

TEST(ReceiveWindow, ReturnedCreditReopensTheWindow) {
  ReceiveWindow window(INITIAL_WINDOW);
  for (int i = 0; i < 1'024; ++i) ASSERT_TRUE(window.charge_incoming(1));
  for (int i = 0; i < 1'024; ++i) EXPECT_FALSE(window.consume(1).has_value());
  EXPECT_FALSE(window.charge_incoming(1));
  window.grant(196'608);  // the acceptor's target connected
  for (int i = 0; i < 1'024; ++i) ASSERT_TRUE(window.charge_incoming(1));
  for (int i = 0; i < 1'024; ++i) {
    auto add = window.consume(1);
    EXPECT_EQ(add.has_value(), i == 1'023) << i;
    if (add) {
      EXPECT_EQ(*add, 131'072u);
    }
  }
  EXPECT_EQ(window.window(), 196'608u - 65'536u + 131'072u);
}

TEST(ReceiveWindow, SaturatesInsteadOfWrapping) {
  ReceiveWindow window(4'294'967'000u);
  window.grant(1'000);
  EXPECT_EQ(window.window(), 4'294'967'295u);
  auto add = window.consume(~std::uint64_t{0});
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(*add, 4'294'967'295u);
  EXPECT_EQ(window.window(), 4'294'967'295u);
}

TEST(SendWindow, AcquireTakesUpToTheLimitAndAddIsCappedAtMaxWindow) {
  boost::asio::io_context io;
  SendWindow window(io.get_executor(), INITIAL_WINDOW);
  EXPECT_EQ(window.try_acquire(1'000), 1'000u);
  EXPECT_EQ(window.try_acquire(65'536), 64'536u);
  EXPECT_EQ(window.try_acquire(65'536), std::nullopt);
  window.add(4'294'967'295u);
  EXPECT_EQ(window.window(), MAX_WINDOW);
  window.add(4'294'967'295u);
  EXPECT_EQ(window.window(), MAX_WINDOW);
}

TEST(SendWindow, OneToSixtyThreeBytesOfCreditAreNotSpentUntilMoreArrives) {
  for (std::uint32_t held : {1u, 63u}) {
    boost::asio::io_context io;
    SendWindow window(io.get_executor(), held);
    std::optional<std::uint32_t> got;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = co_await window.acquire(65'536); },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.has_value()) << held;
    EXPECT_EQ(window.window(), held);
    io.restart();
    window.add(1);
    io.run_for(std::chrono::milliseconds(20));
    if (held == 63) {
      EXPECT_EQ(got, 64u);
      EXPECT_EQ(window.window(), 0u);
    } else {
      EXPECT_FALSE(got.has_value());  // 2 bytes: still waiting for more
      io.restart();
      window.add(62);
      io.run_for(std::chrono::milliseconds(20));
      EXPECT_EQ(got, 64u);
    }
  }
}

TEST(SendWindow, AWakeupGivenWhileNobodyWaitsIsKept) {
  boost::asio::io_context io;
  SendWindow window(io.get_executor(), 0);
  window.add(100);  // no waiter yet
  auto result = boost::asio::co_spawn(io, window.acquire(65'536), boost::asio::use_future);
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), 100u);
}

// Readers on several threads spend credit that adders on other threads return: every byte
// granted is taken exactly once and nobody is left waiting while credit sits in the window.
TEST(SendWindow, CreditIsNeverLostOrDoubledAcrossThreads) {
  boost::asio::thread_pool pool(4);
  SendWindow window(pool.get_executor(), 0);
  constexpr int kReaders = 4;
  constexpr std::uint64_t kPerReader = 4'000'000;
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::future<void>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
          std::uint64_t mine = 0;
          while (mine < kPerReader) {
            const std::uint64_t want = std::min<std::uint64_t>(kPerReader - mine, 65'536);
            std::uint32_t t = co_await window.acquire(
                static_cast<std::uint32_t>(std::max<std::uint64_t>(want, MIN_FRAME_CHARGE)));
            mine += t;
          }
          taken += mine;
        },
        boost::asio::use_future));
  }
  std::vector<std::thread> adders;
  std::atomic<std::uint64_t> given{0};
  std::atomic<bool> stop{false};
  for (int a = 0; a < 2; ++a) {
    adders.emplace_back([&] {
      while (!stop) {
        // Never more than the window can hold, so that none of it is clipped away.
        if (window.window() + 7'919 <= MAX_WINDOW / 2) {
          window.add(7'919);
          given += 7'919;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    r.get();
  }
  stop = true;
  for (auto& a : adders) a.join();
  EXPECT_EQ(given.load(), taken.load() + window.window());
  pool.join();
}

TEST(ChannelIdCounter, StartsAtOneSkipsIdsInUseAndWraps) {
  ChannelIdCounter counter;
  EXPECT_EQ(counter.allocate([](std::int32_t) { return false; }), 1);
  EXPECT_EQ(counter.allocate([](std::int32_t id) { return id == 2 || id == 3; }), 4);

  ChannelIdCounter high(2'147'483'646);
  auto none = [](std::int32_t) { return false; };
  EXPECT_EQ(high.allocate(none), 2'147'483'646);
  EXPECT_EQ(high.allocate(none), 2'147'483'647);
  EXPECT_EQ(high.allocate(none), -2'147'483'648);

  ChannelIdCounter near_zero(-1);
  EXPECT_EQ(near_zero.allocate(none), -1);
  EXPECT_EQ(near_zero.allocate(none), 0);  // 0 is an id like any other
  EXPECT_EQ(near_zero.allocate(none), 1);
}

TEST(ChannelIdCounter, ConcurrentAllocationsAreDistinct) {
  ChannelIdCounter counter;
  constexpr int kThreads = 4, kEach = 10'000;
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ids[t].push_back(counter.allocate([](auto) { return false; }));
    });
  for (auto& t : threads) t.join();
  std::vector<std::int32_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), kThreads * kEach);
}

}  // namespace
}  // namespace libquorvane::port_forward_mux

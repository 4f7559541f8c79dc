#include "src/server/unauthenticated.h"

#include <gtest/gtest.h>

#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace libquorvane::server {
namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
asio::ip::address nth_ip(std::uint32_t n) { return asio::ip::make_address_v4(0x0A000000u + n); }

class UnauthenticatedTest : public ::testing::Test {
 protected:
  UnauthenticatedGuard admit(std::int32_t id, const asio::ip::address& from) {
    auto guard = table_.admit(id, from, io_.get_executor());
    EXPECT_TRUE(guard) << id;
    return guard ? std::move(*guard) : UnauthenticatedGuard();
  }

  asio::io_context io_;
  UnauthenticatedConnections table_;
};

TEST_F(UnauthenticatedTest, SixteenPerSourceWithFamiliesApart) {
  std::vector<UnauthenticatedGuard> held;
  for (int i = 0; i < 16; ++i) held.push_back(admit(i, ip("127.0.0.1")));
  auto refused = table_.admit(100, ip("127.0.0.1"), io_.get_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many unauthenticated connections from 127.0.0.1");
  // Another address, and the IPv6 loopback, count on their own.
  held.push_back(admit(101, ip("127.0.0.2")));
  held.push_back(admit(102, ip("::1")));
  EXPECT_EQ(table_.count_from(ip("127.0.0.1")), 16u);
  // A released place is free again.
  held.front().release();
  held.push_back(admit(103, ip("127.0.0.1")));
}

TEST_F(UnauthenticatedTest, FullTableEvictsTheOldestOnceAndAdmitsAfterItLeft) {
  std::vector<UnauthenticatedGuard> held;
  for (std::uint32_t i = 0; i < 64; ++i)
    held.push_back(admit(static_cast<std::int32_t>(i), nth_ip(i)));
  EXPECT_FALSE(table_.admit(65, ip("192.0.2.1"), io_.get_executor()));
  EXPECT_TRUE(held[0].signal()->evicted());
  // The 66th before the oldest has left: refused, and no second entry is told to leave.
  EXPECT_FALSE(table_.admit(66, ip("192.0.2.2"), io_.get_executor()));
  EXPECT_FALSE(held[1].signal()->evicted());
  EXPECT_FALSE(held[0].signal()->evict()) << "evicted twice";
  // Once it has left, the next one gets its place.
  held[0].release();
  EXPECT_EQ(table_.size(), 63u);
  held.push_back(admit(67, ip("192.0.2.3")));
  EXPECT_EQ(table_.size(), 64u);
}

TEST_F(UnauthenticatedTest, GuardReleasesOnceHoweverItIsMovedOrReleased) {
  auto first = admit(1, ip("10.0.0.1"));
  auto second = admit(2, ip("10.0.0.1"));
  UnauthenticatedGuard moved = std::move(first);
  first.release();  // moved-from: nothing
  EXPECT_EQ(table_.size(), 2u);
  moved.release();
  moved.release();
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_FALSE(moved.held());
  {
    UnauthenticatedGuard assigned = admit(3, ip("10.0.0.1"));
    assigned = std::move(second);  // drops entry 3, takes over entry 2
    EXPECT_EQ(table_.size(), 1u);
    EXPECT_EQ(assigned.conn_id(), 2);
  }
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(UnauthenticatedTest, EvictionReachesAWaiterAndOneThatComesLater) {
  auto waiting = admit(1, ip("10.0.0.1"));
  auto later = admit(2, ip("10.0.0.2"));
  bool woke = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await waiting.signal()->wait();
        woke = true;
      },
      asio::detached);
  io_.poll();
  EXPECT_FALSE(woke);
  waiting.signal()->evict();
  io_.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(woke);

  // Notified while nobody waited: the wait that follows returns at once.
  later.signal()->evict();
  bool late_woke = false;
  io_.restart();
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await later.signal()->wait();
        late_woke = true;
      },
      asio::detached);
  io_.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(late_woke);
}

TEST_F(UnauthenticatedTest, ManyThreadsNeverPassTheCaps) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> admitted{0}, refused{0};
  std::atomic<std::size_t> largest{0};
  std::vector<std::thread> threads;
  // Every thread holds its first 20 before any lets one go: 120 asks, 24 from each source, reach
  // both caps however the machine runs the threads.
  std::barrier first_held(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<UnauthenticatedGuard> held;
      for (int round = 0; round < kRounds; ++round) {
        if (round == 20) first_held.arrive_and_wait();
        // Few sources, so both caps are hit; each thread holds up to 20 at a time.
        const auto from = nth_ip(static_cast<std::uint32_t>(round % 5));
        auto guard = table_.admit(t * kRounds + round + 1, from, io_.get_executor());
        if (guard) {
          ++admitted;
          held.push_back(std::move(*guard));
        } else {
          ++refused;
        }
        std::size_t seen = table_.size();
        std::size_t prev = largest.load();
        while (seen > prev && !largest.compare_exchange_weak(prev, seen)) {
        }
        EXPECT_LE(table_.count_from(from), MAX_UNAUTHENTICATED_PER_SOURCE);
        if (held.size() > 20) held.erase(held.begin());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(largest.load(), MAX_UNAUTHENTICATED_CONNECTIONS);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(table_.size(), 0u);
}

}  // namespace
}  // namespace libquorvane::server

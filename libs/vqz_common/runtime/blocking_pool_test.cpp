#include "libs/vqz_common/runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vqz_common::runtime {
namespace {

namespace asio = boost::asio;

// Runs `body` on an io_context of its own thread and gives back what it returned.
template <class T>
T on_context(asio::io_context& io, asio::awaitable<T> body) {
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  io.restart();
  return done.get();
}

TEST(BlockingPool, RunGivesTheResultOrTheThrowBackOnTheCallersExecutor) {
  BlockingPool pool(2);
  auto lane = pool.lane(1);
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  auto body = [&]() -> asio::awaitable<int> {
    std::thread::id ran_on;
    auto answering = lane.run([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    const int value = co_await std::move(answering);
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    bool ran = false;
    auto running = lane.run([&] { ran = true; });
    co_await std::move(running);
    EXPECT_TRUE(ran);
    try {
      auto failing = lane.run([]() -> int { throw std::runtime_error("blocked and failed"); });
      co_await std::move(failing);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "blocked and failed");
    }
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return value;
  };
  EXPECT_EQ(on_context(io, body()), 42);
}

// Thousands of jobs posted from several threads: never more than the lane's share at once,
// every one run, and a job that throws does not take a thread from the lane.
TEST(BlockingPool, ALaneNeverRunsMoreThanItsShare) {
  BlockingPool pool(5);
  auto lane = pool.lane(3);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  constexpr int kPerThread = 2000;
  constexpr int kThreads = 4;
  std::vector<std::jthread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        lane.post([&, i, t] {
          const int now = ++running;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          --running;
          ++done;
          if ((i + t) % 97 == 0) throw std::runtime_error("a failed job");
        });
      }
    });
  }
  posters.clear();
  std::promise<void> last;
  lane.post([&] { last.set_value(); });
  last.get_future().wait();
  while (done.load() < kPerThread * kThreads) std::this_thread::yield();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

// Listings that block for as long as they like hold their own lane only: a terminal start on
// another lane runs at once, and the listings queued behind the blocked ones all run after.
TEST(BlockingPool, ABlockedLaneStarvesNoOtherLane) {
  BlockingPool pool(3);
  auto listings = pool.lane(2);
  auto terminals = pool.lane(1);
  std::latch release(1);
  std::latch finished(50);
  std::atomic<int> listed{0};
  for (int i = 0; i < 50; ++i) {
    listings.post([&] {
      release.wait();
      ++listed;
      finished.count_down();
    });
  }
  std::promise<void> started;
  terminals.post([&] { started.set_value(); });
  EXPECT_EQ(started.get_future().wait_for(std::chrono::minutes(5)), std::future_status::ready);
  EXPECT_EQ(listed.load(), 0);
  release.count_down();
  std::promise<void> after;
  listings.post([&] { after.set_value(); });
  after.get_future().wait();
  // The lane's other thread may still be finishing the last listing when the next job starts.
  finished.wait();
  EXPECT_EQ(listed.load(), 50);
}

TEST(BlockingPool, LanesNeverTakeMoreThreadsThanThePoolHas) {
  BlockingPool pool(4);
  (void)pool.lane(2);
  (void)pool.lane(0);  // counts as one
  EXPECT_EQ(pool.reserved(), 3u);
  EXPECT_THROW((void)pool.lane(2), std::logic_error);
  (void)pool.lane(1);
  EXPECT_EQ(pool.reserved(), pool.threads());
}

}  // namespace
}  // namespace vqz_common::runtime

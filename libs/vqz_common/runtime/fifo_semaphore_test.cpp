/*
 * Checks the semaphore and the task mutex in two ways. The first three tests drive an io_context
 * by hand on the test's own thread, so each step runs exactly when the test polls. The other three
 * run coroutines on a thread pool and check sums that hold however the threads interleave: permits
 * held plus permits free, or increments plus time-outs. Lost hand-overs show there as a wrong sum
 * or a future that never becomes ready.
 */
#include "libs/vqz_common/runtime/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "libs/vqz_common/runtime/timeout.h"
#include "tests/support/run_task.h"

namespace vqz_common::runtime {
namespace {

namespace asio = boost::asio;

using test_support::run_on;

TEST(FifoSemaphore, WaitersAreServedInTheOrderTheyCame) {
  asio::io_context io;
  FifoSemaphore semaphore(0);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    // The bodies start only when the context is polled, after the loop has moved on, so `i` is
    // captured by value.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto got = co_await semaphore.acquire();
          EXPECT_TRUE(got);
          order.push_back(i);
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(semaphore.waiting(), 5u);
  // A permit does not jump the queue.
  EXPECT_FALSE(semaphore.try_acquire());
  semaphore.release(2);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  // Three waiters are left, so three of the four permits are handed over and one stays free.
  semaphore.release(4);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_TRUE(semaphore.try_acquire());
}

TEST(FifoSemaphore, ATimedOutWaitLeavesTheQueue) {
  asio::io_context io;
  FifoSemaphore semaphore(0);
  // Empty until the second wait has ended, which tells a wait still queued from one that failed.
  std::optional<base::Result<void>> later;
  // The first waiter gives up; the second must get the permit released afterwards.
  auto timed = asio::co_spawn(io, semaphore.acquire_for(1), asio::use_future);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { later = co_await semaphore.acquire(); }, asio::detached);
  // Nothing else runs the context, so a blocking get() here would never return; the loop looks at
  // the future and runs the context in short turns.
  while (timed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  auto first = timed.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_EQ(semaphore.waiting(), 1u);
  semaphore.release();
  io.restart();
  io.poll();
  ASSERT_TRUE(later);
  EXPECT_TRUE(*later);
  EXPECT_EQ(semaphore.available(), 0u);
}

TEST(FifoSemaphore, CloseEndsWaitsAndLaterAcquires) {
  asio::io_context io;
  FifoSemaphore semaphore(0);
  auto waiting = asio::co_spawn(io, semaphore.acquire(), asio::use_future);
  // Puts the wait in the queue first; otherwise acquire() would see the closed flag at its start
  // and the waking of queued waiters would go untested.
  io.poll();
  semaphore.close();
  io.poll();
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kSemaphoreClosed);
  // With a permit free, the refusal below can only come from the close.
  semaphore.release();
  EXPECT_FALSE(semaphore.try_acquire());
  auto after = run_on(io, semaphore.acquire());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), kSemaphoreClosed);
  EXPECT_TRUE(semaphore.is_closed());
}

TEST(FifoSemaphore, ManyThreadsNeverHoldMoreThanThePermits) {
  asio::thread_pool pool(6);
  constexpr int kTasks = 24, kRounds = 1'000, kPermits = 3;
  FifoSemaphore semaphore(kPermits);
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto got = co_await semaphore.acquire();
            EXPECT_TRUE(got);
            const int now = ++inside;
            int seen = most.load();
            // A failed exchange reloads `seen`, so the loop ends once `most` is at least `now`.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Must come before release(): the next holder could otherwise count itself in while
            // this one still counts, and `most` could pass the limit.
            --inside;
            semaphore.release();
            ++done;
          }
        },
        asio::use_future));
  }
  for (auto& task : tasks) task.get();
  EXPECT_EQ(done.load(), kTasks * kRounds);
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(semaphore.available(), static_cast<std::size_t>(kPermits));
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(FifoSemaphore, ATimedWaitRacingAReleaseNeverLosesThePermit) {
  // Each round one permit is released from another thread while a wait with a deadline due at
  // once runs: either the wait has it, or it is still free. Never both, never neither.
  asio::thread_pool pool(4);
  for (int round = 0; round < 3'000; ++round) {
    FifoSemaphore semaphore(0);
    auto wait =
        asio::co_spawn(asio::make_strand(pool), semaphore.acquire_for(round % 3), asio::use_future);
    std::thread releaser([&] { semaphore.release(); });
    auto got = wait.get();
    // Until the release has surely happened, a timed-out wait could read 0 held and 0 free.
    releaser.join();
    const std::size_t held = got ? 1 : 0;
    ASSERT_EQ(held + semaphore.available(), 1u) << "round " << round;
    ASSERT_EQ(semaphore.waiting(), 0u);
    if (!got) {
      ASSERT_EQ(got.error().kind(), base::ErrorKind::kTimeout);
    }
  }
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndAGuardGivesItBack) {
  asio::thread_pool pool(6);
  AsyncMutex mutex;
  long counter = 0;  // guarded by `mutex` only
  std::atomic<int> timed_out{0};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(asio::co_spawn(
        pool,
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < 1'000; ++i) {
            // Tasks 0, 4, 8 and 12 use the bounded lock.
            if (t % 4 == 0) {
              // A bounded lock: a guard that arrives after the cut is dropped and unlocks.
              auto guard = co_await timeout_future(0, mutex.lock());
              if (!guard) {
                ++timed_out;
                continue;
              }
              ++counter;
            } else {
              auto guard = co_await mutex.lock();
              ++counter;
            }
          }
        },
        asio::use_future));
  }
  for (auto& task : tasks) task.get();
  // The twelve unbounded tasks add 12000 to `counter`; the other 4000 rounds are split between
  // `counter` and `timed_out`. A lost update would make the sum too small.
  EXPECT_EQ(counter + timed_out.load(), 16 * 1'000);
  auto guard = mutex.try_lock();
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  // Empties the guard too, so its destructor does not release a second permit.
  guard.unlock();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace vqz_common::runtime

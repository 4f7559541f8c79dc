/*
 * Exercises the Doorbell where a wake-up could get lost: a ring after a cancelled wait, two tasks
 * that depend on each other's rings, and several waiters on one bell. The first two cases run on a
 * thread pool and turn a lost ring into a timeout; the last steps an io_context by hand, so that
 * the order of wake-ups can be checked exactly.
 */
#include "libs/vqz_common/runtime/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vqz_common::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Doorbell, ACancelledWaitLeavesNoWaiterToTakeTheNextSignal) {
  // Thousands of waits lose a race to a timer that is already due; each time a signal is then
  // given from another thread, and a plain wait must take it.
  asio::thread_pool pool(4);
  Doorbell wakeup(pool.get_executor());
  std::atomic<int> rounds{0};
  auto done = asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer due(executor);
        for (int i = 0; i < 5'000; ++i) {
          due.expires_after(0s);
          try {
            co_await (wakeup.wait() || due.async_wait(asio::use_awaitable));
          } catch (const boost::system::system_error&) {
          }
          // The giver is joined before the next wait begins, so its ring must be kept. If the
          // cancelled wait were still listed, it would swallow the ring and the wait below would
          // never return.
          std::thread giver([&] { wakeup.ring(); });
          giver.join();
          co_await wakeup.wait();
          ++rounds;
        }
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << "stuck after " << rounds;
  done.get();
  pool.join();
}

TEST(Doorbell, TwoTasksOnOtherThreadsHandTheTurnBackAndForth) {
  // Each side waits for its signal and gives the other's: a single lost signal stops both.
  asio::thread_pool pool(4);
  Doorbell ping(pool.get_executor());
  Doorbell pong(pool.get_executor());
  constexpr int kTurns = 100'000;
  std::atomic<int> turn{0};
  auto side = [&](Doorbell& mine, Doorbell& other, int parity) -> asio::awaitable<void> {
    while (turn.load() < kTurns) {
      while (turn.load() % 2 != parity && turn.load() < kTurns) co_await mine.wait();
      // The inner loop also ends when the turns run out. The odd side moves the count from 99,999
      // to 100,000 and rings; without this check the even side would then count on to 100,001.
      if (turn.load() >= kTurns) break;
      ++turn;
      other.ring();
    }
    other.ring();
  };
  auto a = asio::co_spawn(pool, side(ping, pong, 0), asio::use_future);
  auto b = asio::co_spawn(pool, side(pong, ping, 1), asio::use_future);
  ASSERT_EQ(a.wait_for(120s), std::future_status::ready) << "at turn " << turn;
  ASSERT_EQ(b.wait_for(120s), std::future_status::ready) << "at turn " << turn;
  EXPECT_EQ(turn.load(), kTurns);
  pool.join();
}

TEST(Doorbell, WaitersAreWokenOneSignalEachInTheOrderTheyCame) {
  asio::io_context io;
  Doorbell wakeup(io.get_executor());
  // An io_context that ran out of work stays stopped until restart(), and poll() runs what is
  // ready without blocking, so tasks parked on the bell do not hold the test up.
  auto settle = [&io] {
    io.restart();
    io.poll();
  };
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await wakeup.wait();
          woken.push_back(i);
        },
        asio::detached);
  // Lets all three tasks reach their wait before the first ring; they start in spawn order, so
  // they queue as 0, 1, 2.
  settle();
  EXPECT_TRUE(woken.empty());
  wakeup.ring();
  settle();
  EXPECT_EQ(woken, std::vector<int>{0});
  // These two do not fold: each ring takes its waiter off the queue at once, so the second finds
  // the next one.
  wakeup.ring();
  wakeup.ring();
  settle();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
  // Nobody waits: the signal is kept for the next wait, and two fold into one.
  wakeup.ring();
  wakeup.ring();
  bool took = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wakeup.wait();
        took = true;
      },
      asio::detached);
  settle();
  EXPECT_TRUE(took);
  // The wait before used up the one kept ring, so this one has to park until a new ring comes.
  bool second = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wakeup.wait();
        second = true;
      },
      asio::detached);
  settle();
  EXPECT_FALSE(second);
  wakeup.ring();
  settle();
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace vqz_common::runtime

#include "libs/vqz_common/runtime/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/vqz_common/runtime/fake_time_source.h"

namespace vqz_common::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vqz_common::runtime::Doorbell;
using vqz_common::runtime::make_unbounded_channel;

// Runs the context until `done` holds (or 10 s of real time pass).
template <class Pred>
bool run_until(asio::io_context& context, Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    context.restart();
    context.run_for(1ms);
  }
  return done();
}

TEST(AsioTimeSourceTest, SleepsAtLeastTheLengthAndRaceLoserIsCancelled) {
  asio::io_context context;
  AsioTimeSource time;
  const auto start = time.now();
  auto slept = asio::co_spawn(context, time.sleep_for(30ms), asio::use_future);
  context.run();
  slept.get();
  EXPECT_GE(time.now() - start, 30ms);

  // An hour's sleep racing a value that arrives at once ends with the value, and the context
  // runs dry (no timer left behind).
  context.restart();
  auto [tx, rx] = make_unbounded_channel<int>(context.get_executor());
  tx.send(7);
  auto race = [&]() -> asio::awaitable<int> {
    auto r = co_await (time.sleep_for(1h) || rx.receive());
    co_return r.index() == 1 ? std::get<1>(r).value_or(-1) : -2;
  };
  auto won = asio::co_spawn(context, race(), asio::use_future);
  const auto before = std::chrono::steady_clock::now();
  context.run();
  EXPECT_EQ(won.get(), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(FakeTimeSourceTest, AdvanceWakesDueSleepersInDeadlineOrderAndKeepsTheOthers) {
  asio::io_context context;
  FakeTimeSource time;
  const auto t0 = time.now();
  std::vector<int> woken;
  auto sleep = [&](int name, std::chrono::seconds at) -> asio::awaitable<void> {
    co_await time.sleep_until(t0 + at);
    woken.push_back(name);
  };
  // Spawned out of deadline order.
  for (auto [name, at] : {std::pair{3, 30s}, {1, 10s}, {4, 40s}, {2, 20s}}) {
    asio::co_spawn(context, sleep(name, at), asio::detached);
  }
  ASSERT_TRUE(run_until(context, [&] { return time.sleepers() == 4; }));
  EXPECT_EQ(time.next_deadline(), t0 + 10s);

  time.advance(9s);
  context.restart();
  context.poll();
  EXPECT_TRUE(woken.empty());

  time.advance(21s);  // t0 + 30 s: three are due
  ASSERT_TRUE(run_until(context, [&] { return woken.size() == 3; }));
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(time.sleepers(), 1u);
  EXPECT_EQ(time.now(), t0 + 30s);
  EXPECT_EQ(time.wall_now() - FakeTimeSource().wall_now(), 30s);

  time.advance(10s);
  ASSERT_TRUE(run_until(context, [&] { return woken.size() == 4; }));
  EXPECT_EQ(time.sleepers(), 0u);
}

TEST(FakeTimeSourceTest, PassedDeadlineReturnsAtOnce) {
  asio::io_context context;
  FakeTimeSource time;
  auto done = asio::co_spawn(context, time.sleep_until(time.now()), asio::use_future);
  context.run();
  done.get();
  EXPECT_EQ(time.sleepers(), 0u);
}

TEST(FakeTimeSourceTest, WakesEachSleeperOnItsOwnExecutor) {
  FakeTimeSource time;
  asio::io_context a_context, b_context;
  auto a_guard = asio::make_work_guard(a_context);
  auto b_guard = asio::make_work_guard(b_context);
  std::thread a_thread([&] { a_context.run(); });
  std::thread b_thread([&] { b_context.run(); });
  auto on = [&](asio::io_context& context) -> asio::awaitable<bool> {
    co_await time.sleep_for(5s);
    co_return context.get_executor().running_in_this_thread();
  };
  auto a = asio::co_spawn(a_context, on(a_context), asio::use_future);
  auto b = asio::co_spawn(b_context, on(b_context), asio::use_future);
  ASSERT_TRUE(time.wait_for_sleepers(2));
  time.advance(5s);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  a_guard.reset();
  b_guard.reset();
  a_thread.join();
  b_thread.join();
}

TEST(FakeTimeSourceTest, LosingARaceLeavesNoSleeperAndAWinningSleepEndsTheRace) {
  asio::io_context context;
  FakeTimeSource time;
  auto [tx, rx] = make_unbounded_channel<int>(context.get_executor());
  auto race = [&]() -> asio::awaitable<int> {
    auto r = co_await (time.sleep_for(1h) || rx.receive());
    co_return r.index() == 0 ? 0 : std::get<1>(r).value_or(-1);
  };

  auto first = asio::co_spawn(context, race(), asio::use_future);
  ASSERT_TRUE(run_until(context, [&] { return time.sleepers() == 1; }));
  tx.send(5);
  ASSERT_TRUE(run_until(context, [&] {
    return first.wait_for(0s) == std::future_status::ready && time.sleepers() == 0;
  }));
  EXPECT_EQ(first.get(), 5);
  time.advance(2h);  // nothing left to wake
  context.restart();
  context.poll();

  auto second = asio::co_spawn(context, race(), asio::use_future);
  ASSERT_TRUE(run_until(context, [&] { return time.sleepers() == 1; }));
  time.advance(1h);
  ASSERT_TRUE(run_until(context, [&] { return second.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(second.get(), 0);
}

// Thousands of sleeps on a four-thread pool, each racing a channel that a second thread feeds,
// while a third thread advances time: every sleep ends exactly once, nothing is left waiting.
TEST(FakeTimeSourceTest, ManySleepsRacingValuesAndAdvancesOnSeveralThreads) {
  constexpr int kTasks = 4000;
  FakeTimeSource time;
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { context.run(); });

  std::atomic<int> by_time{0}, by_value{0};
  std::vector<vqz_common::runtime::ChannelSender<int>> senders;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto strand = asio::make_strand(context);
    auto channel = make_unbounded_channel<int>(strand);
    senders.push_back(channel.sender);
    auto task = [&, rx = std::move(channel.receiver), i]() mutable -> asio::awaitable<void> {
      auto r = co_await (time.sleep_for(std::chrono::milliseconds(i % 97 + 1)) || rx.receive());
      ++(r.index() == 0 ? by_time : by_value);
    };
    done.push_back(asio::co_spawn(strand, std::move(task), asio::use_future));
  }
  std::thread feeder([&] {
    for (int i = 0; i < kTasks; i += 2) senders[i].send(i);
  });
  std::thread ticker([&] {
    for (int i = 0; i < 120; ++i) {
      time.advance(1ms);
      std::this_thread::yield();
    }
  });
  feeder.join();
  ticker.join();
  // Whatever still sleeps is due now; a task the loaded pool started only after an advance sleeps
  // from then on, so time moves on until every task has ended.
  for (auto& f : done) {
    while (f.wait_for(1ms) != std::future_status::ready) time.advance(1s);
    f.get();
  }
  EXPECT_EQ(by_time + by_value, kTasks);
  EXPECT_GE(by_time.load(), kTasks / 2);  // the odd ones get no value
  EXPECT_EQ(time.sleepers(), 0u);
  guard.reset();
  for (auto& t : pool) t.join();
}

TEST(DoorbellTimerTest, RingsAtTheDeadlineReArmReplacesAndCancelWithdraws) {
  asio::io_context context;
  FakeTimeSource time;
  auto bell = std::make_shared<Doorbell>(context.get_executor());
  std::atomic<int> rings{0};
  auto listen = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await bell->wait();
      ++rings;
    }
  };
  asio::co_spawn(context, listen(), asio::detached);
  auto settle = [&] {
    for (int i = 0; i < 5; ++i) {
      context.restart();
      context.poll();
    }
  };

  DoorbellTimer timer(time, context.get_executor(), bell);
  timer.arm(time.now() + 10s);
  timer.arm(time.now() + 30s);  // replaces the 10 s deadline
  settle();
  EXPECT_EQ(time.sleepers(), 1u);
  EXPECT_EQ(timer.deadline(), time.now() + 30s);
  time.advance(10s);
  settle();
  EXPECT_EQ(rings, 0);
  time.advance(20s);
  settle();
  EXPECT_EQ(rings, 1);
  EXPECT_FALSE(timer.deadline());

  timer.arm(time.now() + 5s);
  settle();
  timer.cancel();
  settle();
  EXPECT_EQ(time.sleepers(), 0u);
  time.advance(1h);
  settle();
  EXPECT_EQ(rings, 1);

  {
    // Destroyed with a wait pending: the wait ends with it.
    DoorbellTimer scoped(time, context.get_executor(), bell);
    scoped.arm(time.now() + 1s);
    settle();
    EXPECT_EQ(time.sleepers(), 1u);
  }
  settle();
  EXPECT_EQ(time.sleepers(), 0u);
  time.advance(1s);
  settle();
  EXPECT_EQ(rings, 1);
}

// Several connections' strands on a four-thread pool re-arm and cancel their timers thousands
// of times with deadlines that fall due meanwhile: each wait is withdrawn or rings, and a timer
// destroyed with waits still winding down leaves nothing behind (AddressSanitizer).
TEST(DoorbellTimerTest, ReArmedThousandsOfTimesOnSeveralStrands) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { context.run(); });
  AsioTimeSource time;
  std::atomic<int> finished{0};
  auto connection = [&](asio::any_io_executor strand, int seed) -> asio::awaitable<void> {
    auto bell = std::make_shared<Doorbell>(strand);
    {
      DoorbellTimer timer(time, strand, bell);
      for (int i = 0; i < 3000; ++i) {
        timer.arm(time.now() + std::chrono::microseconds((i * 7 + seed) % 300));
        if (i % 5 == 0) timer.cancel();
        if (i % 3 == 0) co_await asio::post(strand, asio::use_awaitable);
      }
      timer.arm(time.now() + 1ms);
      co_await bell->wait();  // a ring from the last deadline or an earlier one
    }
    ++finished;
  };
  std::vector<std::future<void>> done;
  for (int c = 0; c < 8; ++c) {
    auto strand = asio::make_strand(context);
    done.push_back(asio::co_spawn(strand, connection(strand, c), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(finished, 8);
  guard.reset();
  for (auto& t : pool) t.join();
}

TEST(DoorbellTimerTest, RealTimerRingsTheBell) {
  asio::io_context context;
  auto bell = std::make_shared<Doorbell>(context.get_executor());
  DoorbellTimer timer(system_time_source(), context.get_executor(), bell);
  // Taken before the deadline is: the deadline is at least 20 ms after it.
  const auto start = std::chrono::steady_clock::now();
  timer.arm(system_time_source().now() + 20ms);
  auto rung = asio::co_spawn(context, bell->wait(), asio::use_future);
  context.run_for(5s);
  rung.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace vqz_common::runtime

#include "libs/vqz_common/runtime/throttled_interval.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "libs/vqz_common/runtime/fake_time_source.h"

namespace vqz_common::runtime {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(ThrottledIntervalTest, MinimumGapIsNineTenthsOfThePeriodInFloatingPoint) {
  FakeTimeSource time;
  struct Case {
    ms period;
    std::chrono::nanoseconds gap;
  };
  for (auto c : {Case{30000ms, 27000ms}, Case{1000ms, 900ms}, Case{1001ms, 900900us},
                 Case{1ms, 900us}, Case{3ms, 2700us}}) {
    ThrottledInterval interval(time, c.period);
    EXPECT_EQ(interval.min_gap(), c.gap) << c.period.count();
  }
}

// Times (seconds after the start) at which the loop polls a 30 s interval whose first tick is
// due 30 s after the start, and the times of the ticks it gets.
TEST(ThrottledIntervalTest, PollDeliversOnScheduleAndCollapsesAStall) {
  struct Case {
    const char* name;
    std::vector<int> polls;
    std::vector<int> delivered;
  };
  const std::vector<Case> cases = {
      {"before the first tick", {0, 29}, {}},
      {"on schedule", {30, 31, 60, 90}, {30, 60, 90}},
      {"late polls keep the schedule", {35, 65, 95}, {35, 65, 95}},
      // 100 s late: one tick for the three missed, then the tick due at 120 is within 27 s of
      // the delivered one and swallowed, the one due at 150 comes.
      {"after a stall", {100, 120, 126, 150}, {100, 150}},
      {"one tick per due time only", {30, 30, 45, 59}, {30}},
      // Delivered at 57 s: the tick due at 60 s falls within the gap and is swallowed.
      {"gap measured from a late delivery", {57, 60, 84, 90}, {57, 90}},
  };
  for (const auto& c : cases) {
    FakeTimeSource time;
    const auto t0 = time.now();
    ThrottledInterval interval(time, 30s);
    std::vector<int> got;
    for (int at : c.polls) {
      if (interval.poll(t0 + std::chrono::seconds(at))) got.push_back(at);
    }
    EXPECT_EQ(got, c.delivered) << c.name;
  }
}

TEST(ThrottledIntervalTest, ReArmBetweenThirtySecondsAndOneMillisecond) {
  FakeTimeSource time;
  const auto t0 = time.now();
  ThrottledInterval interval(time, 30s, t0 + 30s);
  EXPECT_TRUE(interval.poll(t0 + 30s));

  // A read job arrives 1 s later: ticks every millisecond from now on, the first at once,
  // although 27 s have not passed since the last delivered tick.
  interval.reset(1ms, t0 + 31s);
  EXPECT_TRUE(interval.ready(t0 + 31s));
  EXPECT_TRUE(interval.poll(t0 + 31s));
  EXPECT_FALSE(interval.poll(t0 + 31s + 500us));
  EXPECT_TRUE(interval.poll(t0 + 31s + 1ms));
  EXPECT_TRUE(interval.poll(t0 + 31s + 2ms));

  // Back to 30 s, the first tick 30 s later.
  interval.reset(30s, t0 + 31s + 2ms + 30s);
  EXPECT_EQ(interval.period(), 30s);
  EXPECT_FALSE(interval.ready(t0 + 61s));
  EXPECT_TRUE(interval.poll(t0 + 61s + 2ms));
}

TEST(ThrottledIntervalTest, TickWaitsOnTheTimeSourceAndDeliversOnceAfterAStall) {
  asio::io_context context;
  FakeTimeSource time;
  const auto t0 = time.now();
  ThrottledInterval interval(time, 30s);

  auto run_tick = [&] {
    auto tick = asio::co_spawn(context, interval.tick(), asio::use_future);
    context.restart();
    context.poll();
    return tick;
  };
  auto first = run_tick();
  EXPECT_EQ(time.sleepers(), 1u);
  time.advance(30s);
  context.restart();
  context.poll();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get(), t0 + 30s);

  // The task is away for 100 s: its next tick comes at once, and the one after that skips the
  // swallowed due time (at 150 s, 27 s after the delivered one would be 157 s).
  time.advance(100s);
  auto late = run_tick();
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(late.get(), t0 + 130s);
  auto next = run_tick();
  time.advance(20s);  // 150 s: swallowed, the task waits again
  context.restart();
  context.poll();
  EXPECT_NE(next.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(time.sleepers(), 1u);
  time.advance(30s);  // 180 s
  context.restart();
  context.poll();
  ASSERT_EQ(next.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(next.get(), t0 + 180s);
}

}  // namespace
}  // namespace vqz_common::runtime

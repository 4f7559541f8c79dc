/*
 * Exercises the gate on one thread with clocks moved by hand, then with eight threads sharing one
 * gate. Each test builds its own clock and gate, so no count or opening time carries over.
 * Expected repeats include the opening call itself, and counting restarts from zero after each
 * opening.
 */
#include "libs/vqz_common/runtime/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vqz_common::runtime {
namespace {

using std::chrono::seconds;

// A clock that the test can also turn back.
class SettableClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point now_{seconds(1000)};
};

TEST(RateLimitGateTest, OpensOncePerIntervalAndCountsSuppressedCalls) {
  base::FakeClock clock;
  RateLimitGate gate(seconds(5), clock);
  struct Step {
    int at_seconds;
    bool opened;
    std::uint64_t repeats;
  };
  // The 5 s run from the last opening, not along a fixed grid: after the one at 6, the call at 10
  // is 4 s on and stays closed, while 11 is exactly 5 s on and opens. Its 2 repeats are the calls
  // at 10 and 11.
  const Step steps[] = {{0, true, 1},   {1, false, 0}, {2, false, 0}, {6, true, 3},
                        {10, false, 0}, {11, true, 2}, {20, true, 1}};
  int now = 0;
  for (const auto& s : steps) {
    clock.advance(seconds(s.at_seconds - now));
    now = s.at_seconds;
    auto answer = interval_elapsed(gate);
    EXPECT_EQ(answer.opened, s.opened) << "at " << s.at_seconds;
    if (s.opened) {
      EXPECT_EQ(answer.repeats, s.repeats) << "at " << s.at_seconds;
    }
  }
}

TEST(RateLimitGateTest, ClockGoingBackKeepsGateClosed) {
  SettableClock clock;
  RateLimitGate gate(seconds(5), clock);
  EXPECT_TRUE(interval_elapsed(gate).opened);
  clock.now_ -= seconds(100);
  EXPECT_FALSE(interval_elapsed(gate).opened);
  // The clock reads 1000, 900, then 1005 s, so exactly 5 s separate this call from the opening;
  // the call made at 900 is still in the count.
  clock.now_ += seconds(105);
  auto answer = interval_elapsed(gate);
  EXPECT_TRUE(answer.opened);
  EXPECT_EQ(answer.repeats, 2u);
}

TEST(RateLimitGateTest, ZeroIntervalOpensEveryCall) {
  base::FakeClock clock;
  RateLimitGate gate(seconds(0), clock);
  for (int i = 0; i < 3; ++i) {
    auto answer = interval_elapsed(gate);
    EXPECT_TRUE(answer.opened);
    EXPECT_EQ(answer.repeats, 1u);
  }
}

TEST(RateLimitGateTest, ConcurrentCallersSeeOneOpeningWithTheFullCount) {
  base::FakeClock clock;
  RateLimitGate gate(seconds(5), clock);
  interval_elapsed(gate);
  clock.advance(seconds(6));
  constexpr int kThreads = 8, kCalls = 500;
  std::atomic<int> openings{0};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto answer = interval_elapsed(gate);
        if (answer.opened) {
          ++openings;
          total += answer.repeats;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(openings.load(), 1);
  EXPECT_EQ(total.load(), 1u);  // the first call after the interval opens, the rest wait
  clock.advance(seconds(6));
  // One of the 4000 calls opened the gate and took only itself; the other 3999 stayed counted, and
  // this call makes 4000.
  EXPECT_EQ(interval_elapsed(gate).repeats, std::uint64_t{kThreads * kCalls});
}

}  // namespace
}  // namespace vqz_common::runtime

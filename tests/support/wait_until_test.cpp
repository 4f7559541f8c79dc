#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace test_support {
namespace {

using namespace std::chrono_literals;

// The poll interval is far longer than the limit: the last sleep is cut at the deadline, and the
// condition is asked once more there.
TEST(WaitUntilTest, AConditionThatComesDuringTheLastSleepIsSeenAtTheDeadline) {
  int calls = 0;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return ++calls == 2; }, 100ms, 30s));
  EXPECT_EQ(calls, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

TEST(WaitUntilTest, AConditionThatNeverHoldsEndsTheWaitAtTheDeadline) {
  int calls = 0;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_until([&] { return ++calls < 0; }, 200ms, 30s));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(calls, 2);
}

TEST(WaitUntilTest, AConditionThatHoldsAtOnceIsAskedOnce) {
  int calls = 0;
  EXPECT_TRUE(wait_until([&] { return ++calls > 0; }, 1h, 1h));
  EXPECT_EQ(calls, 1);
}

// The item is the one taken when it came, moved out whole; a take that never gives one leaves the
// answer empty once the limit has passed.
TEST(WaitUntilTest, TakeWithinAnswersTheFirstItemTakenOrNothing) {
  int calls = 0;
  auto item = take_within(
      [&]() -> std::optional<std::string> {
        if (++calls < 3) return std::nullopt;
        return std::string(1000, 'x');
      },
      1h, 1ms);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, std::string(1000, 'x'));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(take_within([] { return std::optional<int>(); }, 50ms, 10ms));
}

}  // namespace
}  // namespace test_support

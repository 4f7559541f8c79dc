/*
 * Checks that the fake clock moves both its times together and only on request, and that the real
 * clock's coarse times stay close to its exact ones.
 */
#include "libs/base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Clock, FakeClockMovesOnlyWhenAdvanced) {
  FakeClock clock;
  auto t0 = clock.now();
  auto w0 = clock.wall_now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(clock.wall_now() - w0, std::chrono::seconds(5));
}

// The coarse times count the same clocks as the exact ones, at most a few ticks behind.
TEST(Clock, CoarseTimesFollowTheExactOnes) {
  const Clock& clock = system_clock();
  for (int i = 0; i < 1000; ++i) {
    // The coarse times are read first, so time passing between the reads can only widen the gap in
    // the expected direction.
    const auto steady = clock.coarse_now();
    const auto wall = clock.coarse_wall_now();
    const auto exact_steady = clock.now();
    const auto exact_wall = clock.wall_now();
    EXPECT_LE(steady, exact_steady);
    EXPECT_LT(exact_steady - steady, std::chrono::milliseconds(100));
    EXPECT_LT(exact_wall - wall, std::chrono::milliseconds(100));
    // The wall clock may be adjusted between the two reads, so a small step back is allowed.
    EXPECT_GT(exact_wall - wall, -std::chrono::milliseconds(1));
  }
  FakeClock fake;
  fake.advance(std::chrono::seconds(3));
  // FakeClock does not override the coarse calls, so the defaults in Clock answer with the exact
  // times.
  EXPECT_EQ(fake.coarse_now(), fake.now());
  EXPECT_EQ(fake.coarse_wall_now(), fake.wall_now());
}

}  // namespace
}  // namespace base

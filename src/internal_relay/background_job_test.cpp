#include "src/internal_relay/background_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay {
namespace {

TEST(BackgroundJobTest, ASecondStartWhilePendingDoesNothing) {
  BackgroundJob job;
  EXPECT_EQ(job.result(), "");
  std::promise<void> go;
  auto released = go.get_future().share();
  std::atomic<int> runs{0};
  EXPECT_TRUE(job.start([&runs, released] {
    ++runs;
    released.wait();
    return std::string("first");
  }));
  EXPECT_EQ(job.result(), "pending");
  EXPECT_FALSE(job.start([&runs] {
    ++runs;
    return std::string("second");
  }));
  go.set_value();
  ASSERT_TRUE(test_support::wait_until([&] { return job.result() != "pending"; },
                                       std::chrono::minutes(1), std::chrono::milliseconds(100)));
  EXPECT_EQ(job.result(), "first");
  EXPECT_EQ(runs, 1);
  // A finished run lets the next one start; its text replaces the last.
  EXPECT_TRUE(job.start([] { return std::string("next"); }));
  ASSERT_TRUE(test_support::wait_until([&] { return job.result() == "next"; },
                                       std::chrono::minutes(1), std::chrono::milliseconds(100)));
}

TEST(BackgroundJobTest, StartsRacingOnSeveralThreadsRunOneJobAtATime) {
  BackgroundJob job;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        job.start([&] {
          if (running.fetch_add(1) != 0) ++overlaps;
          ++runs;
          running.fetch_sub(1);
          return std::string("done");
        });
        (void)job.result();
      }
    });
  }
  for (auto& s : starters) s.join();
  ASSERT_TRUE(test_support::wait_until([&] { return job.result() == "done"; },
                                       std::chrono::minutes(1), std::chrono::milliseconds(100)));
  EXPECT_EQ(overlaps, 0);
  EXPECT_GE(runs, 1);
}

TEST(BackgroundJobTest, TheRunOutlivesTheJob) {
  std::promise<void> go;
  auto released = go.get_future().share();
  std::atomic<bool> finished{false};
  {
    BackgroundJob job;
    job.start([released, &finished] {
      released.wait();
      finished = true;
      return std::string("late");
    });
  }
  go.set_value();
  EXPECT_TRUE(test_support::wait_until([&] { return finished.load(); }, std::chrono::minutes(1),
                                       std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace libquorvane::internal_relay

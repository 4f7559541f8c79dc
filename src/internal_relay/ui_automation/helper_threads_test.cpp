#include "src/internal_relay/ui_automation/helper_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace libquorvane::internal_relay::ui_automation {
namespace {

TEST(HelperThreadsTest, EightNamedThreadsWithTheirStacksAndTheRestInOrder) {
  HelperThreads helpers;
  std::mutex mutex;
  std::condition_variable changed;
  bool first_open = false, all_open = false;
  std::size_t started = 0;
  std::vector<int> order;
  std::vector<std::string> names;
  std::vector<std::size_t> stacks;
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(helpers.run([&, i] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      std::size_t stack = 0;
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      std::unique_lock lock(mutex);
      order.push_back(i);
      names.emplace_back(name);
      stacks.push_back(stack);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] {
        return all_open || (i == 0 && first_open) ||
               i >= static_cast<int>(HelperThreads::kMaxThreads);
      });
    }));
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started == HelperThreads::kMaxThreads; });
  }
  EXPECT_EQ(helpers.running(), HelperThreads::kMaxThreads);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, HelperThreads::kMaxThreads);  // the others wait for a free thread
    // One thread set free takes the waiting work in order while the other seven still block.
    first_open = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started == kJobs; });
    all_open = true;
    changed.notify_all();
  }
  while (helpers.running() != 0) std::this_thread::yield();
  std::vector<int> queued(order.begin() + HelperThreads::kMaxThreads, order.end());
  EXPECT_TRUE(std::ranges::is_sorted(queued));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], "ui-automation-h");  // the kernel keeps 15 characters
    EXPECT_EQ(stacks[i], HelperThreads::kStackBytes);
  }
}

TEST(HelperThreadsTest, AFailingJobLeavesTheThreadsServing) {
  HelperThreads helpers;
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(helpers.run([&, i] {
      if (i % 3 == 0) throw std::runtime_error("broken");
      ++done;
    }));
  }
  while (helpers.running() != 0) std::this_thread::yield();
  EXPECT_EQ(done, 66);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

#include "libs/vqz_common/runtime/beside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace vqz_common::runtime {
namespace {

// Counts this thread in and waits until a second one has come: only two threads at once get past
// it (false after 10 s alone).
bool meet_another(std::atomic<int>& started) {
  started.fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  return started.load() >= 2;
}

// Each side waits until the other has started: only two threads at once get past it.
TEST(RunBesideTest, BothRunAtOnceOnTwoThreadsAndTheirErrorsComeBack) {
  BesideHelpers helpers;
  std::atomic<int> started{0};
  auto meet = [&] { return meet_another(started); };
  bool work_met = false, here_met = false;
  std::thread::id work_thread, here_thread;
  run_beside(
      helpers,
      [&] {
        work_thread = std::this_thread::get_id();
        work_met = meet();
      },
      [&] {
        here_thread = std::this_thread::get_id();
        here_met = meet();
      });
  EXPECT_TRUE(work_met);
  EXPECT_TRUE(here_met);
  EXPECT_NE(work_thread, here_thread);
  EXPECT_EQ(here_thread, std::this_thread::get_id());

  // An exception of either side comes back once both ended; the caller's own comes first.
  struct Case {
    bool work_throws, here_throws;
    const char* message;
  };
  for (const Case& c :
       {Case{true, false, "work"}, Case{false, true, "here"}, Case{true, true, "here"}}) {
    std::atomic<int> ended{0};
    try {
      run_beside(
          helpers,
          [&] {
            ended.fetch_add(1);
            if (c.work_throws) throw std::runtime_error("work");
          },
          [&] {
            ended.fetch_add(1);
            if (c.here_throws) throw std::runtime_error("here");
          });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(ended.load(), 2);
  }
  // The helper that carried a failed work serves the next call.
  int runs = 0;
  run_beside(
      helpers, [&] { ++runs; }, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// More callers than helpers: the ones without a helper run both sides themselves. Every side of
// every call runs exactly once and is done when the call returns.
TEST(RunBesideTest, ManyCallersOnMoreThreadsThanHelpers) {
  constexpr int kThreads = 3 * kMaxBesideHelpers;
  constexpr int kCalls = 2000;
  BesideHelpers helpers;
  std::atomic<long> work_runs{0}, here_runs{0};
  std::atomic<int> unfinished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int work_value = 0, here_value = 0;
        run_beside(
            helpers,
            [&] {
              work_value = i + 1;
              work_runs.fetch_add(1, std::memory_order_relaxed);
            },
            [&] {
              here_value = i + 1;
              here_runs.fetch_add(1, std::memory_order_relaxed);
            });
        if (work_value != i + 1 || here_value != i + 1) unfinished.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(work_runs.load(), static_cast<long>(kThreads) * kCalls);
  EXPECT_EQ(here_runs.load(), static_cast<long>(kThreads) * kCalls);
  EXPECT_EQ(unfinished.load(), 0);
}

// A helper that has not begun its work when the caller's side ends (here: a thread just made,
// beside nothing to do) does not hold the caller: the work runs on the caller's thread, once.
TEST(RunBesideTest, WorkTheHelperHasNotBegunRunsOnTheCallersThread) {
  int on_caller = 0;
  for (int i = 0; i < 100; ++i) {
    BesideHelpers helpers;
    int runs = 0;
    std::thread::id work_thread;
    run_beside(
        helpers,
        [&] {
          ++runs;
          work_thread = std::this_thread::get_id();
        },
        [] {});
    ASSERT_EQ(runs, 1);
    if (work_thread == std::this_thread::get_id()) ++on_caller;
    // The helper that lost its work serves the next call.
    run_beside(
        helpers, [&] { ++runs; }, [] {});
    ASSERT_EQ(runs, 2);
  }
  EXPECT_GT(on_caller, 0);
}

// Hand-overs back to back, with nothing to do on either side, where a lost wake-up of the helper
// or of the caller would hold a call for good: every call ends (a stuck one fails the test after
// two minutes instead of hanging it).
TEST(RunBesideTest, HandOversBackToBackNeverHang) {
  constexpr int kThreads = 3;
  constexpr int kCalls = 100000;
  BesideHelpers helpers;
  std::atomic<int> finished{0};
  std::atomic<long> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        run_beside(
            helpers, [&] { runs.fetch_add(1, std::memory_order_relaxed); },
            [&] { runs.fetch_add(1, std::memory_order_relaxed); });
        // Now and then a pause long enough for the helper to fall asleep.
        if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      finished.fetch_add(1);
    });
  }
  test_support::wait_until([&] { return finished.load() >= kThreads; }, std::chrono::minutes(2),
                           std::chrono::milliseconds(20));
  ASSERT_EQ(finished.load(), kThreads) << "a call never ended after " << runs.load() << " runs";
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 2L * kThreads * kCalls);
}

// Work started now and finished later, while the caller does other things: it runs once, on the
// helper while the caller is busy (both at once), or on the caller in finish() when the helper
// has not begun it; its exception comes back from finish(); a task dropped with work still held
// finishes it.
TEST(BesideTaskTest, WorkStartedNowEndsWhereItsResultIsWanted) {
  BesideHelpers helpers;
  std::atomic<int> started{0};
  auto meet = [&] { return meet_another(started); };
  BesideTask task;
  EXPECT_FALSE(task.pending());
  task.finish();  // nothing to end
  bool work_met = false;
  std::thread::id work_thread;
  task.start(helpers, [&] {
    work_thread = std::this_thread::get_id();
    work_met = meet();
  });
  EXPECT_TRUE(task.pending());
  EXPECT_TRUE(meet());  // the caller is free while the work runs
  task.finish();
  EXPECT_FALSE(task.pending());
  EXPECT_TRUE(work_met);
  EXPECT_NE(work_thread, std::this_thread::get_id());

  task.start(helpers, [] { throw std::runtime_error("write failed"); });
  EXPECT_THROW(
      {
        try {
          task.finish();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "write failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(task.pending());

  // Finished at once, the helper has mostly not begun: the work runs here, exactly once.
  int on_caller = 0;
  for (int i = 0; i < 200; ++i) {
    int runs = 0;
    task.start(helpers, [&] {
      ++runs;
      work_thread = std::this_thread::get_id();
    });
    task.finish();
    ASSERT_EQ(runs, 1);
    if (work_thread == std::this_thread::get_id()) ++on_caller;
  }
  EXPECT_GT(on_caller, 0);

  int runs = 0;
  {
    BesideTask dropped;
    dropped.start(helpers, [&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
}

// Writers on more threads than helpers, each handing every step of a sequence to its task and
// ending the step before it when it hands the next, as a receiver does with its blocks: no step
// is lost, run twice or run out of order, and each has ended when the next begins.
TEST(BesideTaskTest, StepsHandedOneAfterAnotherOnManyThreadsKeepTheirOrder) {
  constexpr int kThreads = 2 * kMaxBesideHelpers;
  constexpr int kSteps = 5000;
  BesideHelpers helpers;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int> done;
      done.reserve(kSteps);
      BesideTask task;
      for (int i = 0; i < kSteps; ++i) {
        task.finish();
        if (static_cast<int>(done.size()) != i) wrong.fetch_add(1);
        task.start(helpers, [&done, i] { done.push_back(i); });
        // The caller's own work meanwhile, now and then long enough for the helper to sleep.
        if (i % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      task.finish();
      for (int i = 0; i < kSteps; ++i) {
        if (done[static_cast<std::size_t>(i)] != i) wrong.fetch_add(1);
      }
      if (done.size() != static_cast<std::size_t>(kSteps)) wrong.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Queues on more threads than there are helpers, thousands of pieces each, the caller now and
// then finishing the run or pausing long enough for its helper to fall asleep: every queue's
// pieces run exactly once, one at a time, in the order given, and a finished run has run them
// all.
TEST(BesideQueueTest, PiecesOnManyThreadsRunOnceInOrderOneAtATime) {
  constexpr int kThreads = 2 * kMaxBesideHelpers;
  constexpr int kPieces = 5000;
  BesideHelpers helpers;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int> done;
      done.reserve(kPieces);
      std::atomic<int> inside{0};
      BesideQueue queue(4);
      for (int i = 0; i < kPieces; ++i) {
        queue.push(helpers, [&done, &inside, &wrong, i] {
          if (inside.fetch_add(1) != 0) wrong.fetch_add(1);
          done.push_back(i);
          inside.fetch_sub(1);
        });
        if (i % 613 == 0) {
          queue.finish();
          if (static_cast<int>(done.size()) != i + 1) wrong.fetch_add(1);
        }
        if (i % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      queue.finish();
      if (done.size() != static_cast<std::size_t>(kPieces)) wrong.fetch_add(1);
      for (std::size_t i = 0; i < done.size(); ++i) {
        if (done[i] != static_cast<int>(i)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A full queue whose helper is held inside a piece: the caller waits for that piece and does not
// run the next one beside it; once the helper lets go, the rest run in order.
TEST(BesideQueueTest, AFullQueueWaitsForThePieceTheHelperRuns) {
  BesideHelpers helpers;
  BesideQueue queue(2);
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::vector<int> done;
  queue.push(helpers, [&] {
    entered = true;
    while (!release.load()) std::this_thread::yield();
    done.push_back(0);
  });
  while (!entered.load()) std::this_thread::yield();
  queue.push(helpers, [&] { done.push_back(1); });
  queue.push(helpers, [&] { done.push_back(2); });
  std::atomic<bool> pushed{false};
  std::thread caller([&] {
    queue.push(helpers, [&] { done.push_back(3); });  // the queue is full: this waits
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load());
  release = true;
  caller.join();
  queue.finish();
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));
}

// A piece that throws ends the run: the pieces after it, queued or given until finish(), are
// dropped, and finish() rethrows it; the next run goes on as usual.
TEST(BesideQueueTest, APieceThatThrowsDropsTheRestOfItsRun) {
  BesideHelpers helpers;
  BesideQueue queue(8);
  std::vector<int> done;
  queue.push(helpers, [&] { done.push_back(0); });
  queue.push(helpers, [] { throw std::runtime_error("disk full"); });
  for (int i = 2; i < 40; ++i) queue.push(helpers, [&done, i] { done.push_back(i); });
  EXPECT_TRUE(queue.pending());
  try {
    queue.finish();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_FALSE(queue.pending());
  EXPECT_EQ(done, std::vector<int>{0});
  queue.push(helpers, [&] { done.push_back(100); });
  queue.finish();
  EXPECT_EQ(done, (std::vector<int>{0, 100}));
}

// A queue whose run has finished holds no helper: with it still alive, kMaxBesideHelpers other
// queues each get a helper of their own and run their pieces at once, none on its caller.
TEST(BesideQueueTest, AFinishedQueueGivesItsHelperBack) {
  BesideHelpers helpers;
  BesideQueue idle(4);
  std::atomic<bool> ran{false};
  idle.push(helpers, [&] { ran = true; });
  idle.finish();
  EXPECT_TRUE(ran.load());
  const auto caller = std::this_thread::get_id();
  std::atomic<int> started{0}, on_caller{0};
  std::atomic<bool> release{false};
  std::vector<std::unique_ptr<BesideQueue>> others;
  for (int i = 0; i < kMaxBesideHelpers; ++i) {
    others.push_back(std::make_unique<BesideQueue>(4));
    others.back()->push(helpers, [&] {
      if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
      started.fetch_add(1);
      // Bounded, so that a piece run on the caller cannot hold the test for ever.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!release.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() < kMaxBesideHelpers && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(started.load(), kMaxBesideHelpers);
  release = true;
  for (auto& queue : others) queue->finish();
  EXPECT_EQ(on_caller.load(), 0);
  // The idle queue takes a helper again for its next run.
  ran = false;
  idle.push(helpers, [&] { ran = true; });
  idle.finish();
  EXPECT_TRUE(ran.load());
}

// finish_through(n) ends the first n pieces given, in order, wherever they run, and leaves the
// later ones queued; pieces dropped after one that threw count as ended, so it never waits for
// them. Over thousands of rounds against a helper that is often asleep.
TEST(BesideQueueTest, FinishThroughEndsTheFirstPiecesGivenInOrder) {
  BesideHelpers helpers;
  BesideQueue queue(16);
  std::vector<int> done;
  std::mutex done_mutex;
  std::uint64_t given = 0;
  int wrong = 0;
  for (int round = 0; round < 2000; ++round) {
    const int base = static_cast<int>(given);
    const int count = 1 + round % 13;
    for (int i = 0; i < count; ++i) {
      queue.push(helpers, [&, value = base + i] {
        std::lock_guard lock(done_mutex);
        done.push_back(value);
      });
      ++given;
    }
    const std::uint64_t through = given - static_cast<std::uint64_t>(round % 3);
    queue.finish_through(through);
    std::lock_guard lock(done_mutex);
    if (done.size() < through) ++wrong;
    for (std::size_t i = 0; i < done.size(); ++i) {
      if (done[i] != static_cast<int>(i)) ++wrong;
    }
  }
  queue.finish();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(done.size(), given);
  // A run with a failure: the pieces after it are dropped and counted as ended.
  queue.push(helpers, [] { throw std::runtime_error("read failed"); });
  for (int i = 0; i < 5; ++i) queue.push(helpers, [] {});
  given += 6;
  queue.finish_through(given);
  EXPECT_THROW(queue.finish(), std::runtime_error);
}

}  // namespace
}  // namespace vqz_common::runtime

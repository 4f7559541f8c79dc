#include "src/server/input_service/pointer_mover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "libs/keyvane/fake_keyvane.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::server::input_service {
namespace {

using ::testing::ElementsAre;

// The process-wide instance as the input service keeps it: one Keyvane behind one lock.
struct LockedSimulator {
  std::mutex mutex;
  keyvane::RecordingKeyvane recording = keyvane::RecordingKeyvane::x11();
  TemporaryMouseMoveHandle::MoveTo mover() {
    return [this](std::int32_t x, std::int32_t y) {
      std::lock_guard lock(mutex);
      recording.keyvane->mouse_move_to(x, y);
    };
  }
};

TEST(TemporaryMouseMoveHandle, PositionsSentBeforeTheDropAreAllAppliedInOrder) {
  LockedSimulator sim;
  {
    TemporaryMouseMoveHandle handle(sim.mover());
    handle.move_to(1, 2);
    handle.move_to(-3, 4);
    handle.move_to(INT32_MIN, INT32_MAX);
  }
  EXPECT_THAT(*sim.recording.journal,
              ElementsAre("xdo move 1 2", "xdo move -3 4", "xdo move -2147483648 2147483647"));
}

TEST(TemporaryMouseMoveHandle, DropWithNothingSentLogsInOrder) {
  auto& log = vqz_common::log::LogCapture::get();
  {
    TemporaryMouseMoveHandle handle([](std::int32_t, std::int32_t) {});
    // The worker has started once its first line is there.
    while (log.text().find("TemporaryMouseMoveHandle thread started") == std::string::npos) {
      std::this_thread::yield();
    }
    log.take();
  }
  EXPECT_THAT(log.take(), ElementsAre("Dropping TemporaryMouseMoveHandle",
                                      "TemporaryMouseMoveHandle thread exiting"));
}

TEST(TemporaryMouseMoveHandle, WithoutLibxdoTheThreadRunsAndMovesNothing) {
  LockedSimulator sim;
  sim.recording.devices->xdo = false;
  {
    TemporaryMouseMoveHandle handle(sim.mover());
    handle.move_to(10, 10);
  }
  EXPECT_TRUE(sim.recording.journal->empty());
}

TEST(TemporaryMouseMoveHandle, AFailureInTheWorkerIsReportedByTheDrop) {
  auto& log = vqz_common::log::LogCapture::get();
  log.take();
  std::atomic<int> moves{0};
  {
    TemporaryMouseMoveHandle handle([&](std::int32_t x, std::int32_t) {
      ++moves;
      if (x == 2) throw std::runtime_error("boom");
    });
    for (int i = 1; i <= 1000; ++i) handle.move_to(i, 0);
  }
  EXPECT_EQ(moves.load(), 2);
  auto lines = log.take_with_levels();
  EXPECT_EQ(vqz_common::log::LogCapture::count(
                lines, "error Error joining TemporaryMouseMoveHandle thread: Any { .. }"),
            1u);
  EXPECT_EQ(vqz_common::log::LogCapture::count(lines, "thread exiting"), 0u);
}

TEST(TemporaryMouseMoveHandle, SeveralSendersAndHandlesAtOnce) {
  LockedSimulator sim;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sim] {
      for (int h = 0; h < 50; ++h) {
        TemporaryMouseMoveHandle handle(sim.mover());
        for (int i = 0; i < 20; ++i) handle.move_to(i, h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sim.recording.journal->size(), 4u * 50u * 20u);
}

}  // namespace
}  // namespace libquorvane::server::input_service

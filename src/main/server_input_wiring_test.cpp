#include "src/main/server_input_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "src/clipboard/system_clipboard.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// The program's input service, built and owned as the composition root does (never destroyed:
// the process ends without running its objects' destructors): a session's input thread that
// still takes the simulator while the process exits (after main returns, as static objects go)
// finds it in place.
TEST(ServerInputDeathTest, TheProcessServiceStaysWhileThreadsUseItAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vqz_common::runtime::BlockingPool blocking(ServerInput::kBlockingThreads);
        libquorvane::clipboard::SystemClipboard clipboard;
        auto* input = new ServerInput(clipboard.access(), blocking);
        std::thread([input] {
          for (;;) {
            auto locked = input->service().lock_simulator();
            (void)locked.simulator.is_x11;
          }
        }).detach();
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane

// Without libxdo every entry point does nothing and gives a zero result; the one message is
// logged once, whichever threads call first.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/xdo_loader/xdo_loader.h"

namespace xdo_loader {
namespace {

TEST(XdoAbsentTest, EveryEntryPointDoesNothing) {
  auto& log = vqz_common::log::LogCapture::get();
  log.take();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // Every thread races to load; one does it, the others wait for its result.
      xdo_library_load_names({"/nonexistent/libxdo.so.4", "/nonexistent/libxdo.so"});
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(xdo_new(nullptr), nullptr);
        EXPECT_EQ(xdo_get_input_state(nullptr), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(xdo_library(), nullptr);
  unsigned int width = 7;
  unsigned int height = 9;
  EXPECT_EQ(xdo_get_window_size(nullptr, 1, &width, &height), 0);
  EXPECT_EQ(width, 7u);
  EXPECT_EQ(height, 9u);
  xdo_free(nullptr);
  auto lines = log.take();
  EXPECT_EQ(vqz_common::log::LogCapture::count(
                lines, "libxdo-sys libxdo not found, xdo functions will be disabled"),
            1u);
}

}  // namespace
}  // namespace xdo_loader

// The process's libxdo replaced by a stand-in: the entry points reach it, a missing optional one
// does nothing.
#include <gtest/gtest.h>

#include "libs/xdo_loader/xdo_loader.h"

namespace xdo_loader {
namespace {

TEST(XdoStubTest, EntryPointsReachTheStandIn) {
  xdo_library_load_names({std::string(XDO_STUB_DIR) + "/xdo_stub_no_size.so"});
  ASSERT_NE(xdo_library(), nullptr);
  xdo_t* xdo = xdo_new(nullptr);
  ASSERT_NE(xdo, nullptr);
  EXPECT_EQ(xdo_get_input_state(xdo), 0x45u);
  unsigned int width = 7;
  unsigned int height = 9;
  EXPECT_EQ(xdo_get_window_size(xdo, 1, &width, &height), 0);
  EXPECT_EQ(width, 7u);
  EXPECT_EQ(height, 9u);
  xdo_free(xdo);
}

}  // namespace
}  // namespace xdo_loader

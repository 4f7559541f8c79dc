// The process's libxdo replaced by a stand-in: the entry points reach it, a missing optional one
// does nothing, and the input library's modifier state reads the stand-in's mask.
#include <gtest/gtest.h>

#include "libs/keyvane/keyvane.h"
#include "libs/xdo_loader/xdo_loader.h"
#include "tests/support/scoped_env.h"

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

  // No display: no XTest context, but the stand-in's context answers the modifier state
  // (0x45: Shift, Control, Mod4).
  test_support::ScopedEnv env({}, {"DISPLAY"});
  testing::internal::CaptureStdout();
  keyvane::Keyvane k("x11");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kbd context error\n");
  using N = keyvane::Key::Name;
  EXPECT_TRUE(k.get_key_state(keyvane::Key::named(N::Shift)));
  EXPECT_TRUE(k.get_key_state(keyvane::Key::named(N::Control)));
  EXPECT_TRUE(k.get_key_state(keyvane::Key::named(N::Meta)));
  EXPECT_FALSE(k.get_key_state(keyvane::Key::named(N::CapsLock)));
  EXPECT_FALSE(k.get_key_state(keyvane::Key::named(N::Alt)));
}

}  // namespace
}  // namespace xdo_loader

// The input library over a stand-in libxdo: without a display there is no XTest context, and the
// modifier state is the stand-in's mask (0x45: Shift, Control, Mod4).
#include <gtest/gtest.h>

#include "libs/keyvane/keyvane.h"
#include "libs/xdo_loader/xdo_loader.h"
#include "tests/support/scoped_env.h"

namespace keyvane {
namespace {

using N = Key::Name;

TEST(KeyvaneXdoStubTest, ModifierStateFromTheStandIn) {
  xdo_loader::xdo_library_load_names({std::string(XDO_STUB_DIR) + "/xdo_stub_full.so"});
  test_support::ScopedEnv env({}, {"DISPLAY"});
  testing::internal::CaptureStdout();
  Keyvane k("x11");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kbd context error\n");
  ASSERT_TRUE(k.x11_devices()->has_xdo());
  EXPECT_FALSE(k.x11_devices()->has_xtest());
  EXPECT_TRUE(k.get_key_state(Key::named(N::Shift)));
  EXPECT_TRUE(k.get_key_state(Key::named(N::Control)));
  EXPECT_TRUE(k.get_key_state(Key::named(N::Meta)));
  EXPECT_FALSE(k.get_key_state(Key::named(N::CapsLock)));
  EXPECT_FALSE(k.get_key_state(Key::named(N::Alt)));
  // Entry points the stand-in lacks do nothing: keys and the pointer are simply not sent.
  EXPECT_TRUE(k.key_down(Key::named(N::Option)));
  k.mouse_move_to(1, 1);
  k.mouse_scroll_y(3);
}

}  // namespace
}  // namespace keyvane

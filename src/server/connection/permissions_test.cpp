#include "src/server/connection/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"

namespace libquorvane::server::connection {
namespace {

vqz::ControlPermissions with_slot(unsigned slot, std::uint64_t value) {
  vqz::ControlPermissions permissions;
  permissions.permissions = value << (2 * slot);
  return permissions;
}

// Slots 0 to 3 holding each value, against the option "", "N" and "n".
TEST(PermissionTest, SlotDecidesForOneAndTwoOtherwiseTheOption) {
  const char* keys[] = {"enable-keyboard", "enable-remote-printer", "enable-clipboard",
                        "enable-file-transfer"};
  const char* options[] = {"", "N", "n"};
  for (unsigned slot = 0; slot < 4; ++slot) {
    for (const char* option : options) {
      const bool option_on = std::string(option) != "N";
      SCOPED_TRACE(std::string(keys[slot]) + " option \"" + option + "\"");
      EXPECT_EQ(permission_with_option(std::nullopt, keys[slot], option), option_on);
      EXPECT_EQ(permission_with_option(with_slot(slot, 0), keys[slot], option), option_on);
      EXPECT_FALSE(permission_with_option(with_slot(slot, 1), keys[slot], option));
      EXPECT_TRUE(permission_with_option(with_slot(slot, 2), keys[slot], option));
      EXPECT_EQ(permission_with_option(with_slot(slot, 3), keys[slot], option), option_on);
      // Another slot's value never decides this key.
      EXPECT_EQ(permission_with_option(with_slot(slot + 1, 1), keys[slot], option), option_on);
    }
  }
}

TEST(PermissionTest, SlotTable) {
  struct Case {
    const char* key;
    std::optional<unsigned> slot;
  };
  const Case cases[] = {
      {"enable-keyboard", 0},         {"enable-remote-printer", 1}, {"enable-clipboard", 2},
      {"enable-file-transfer", 3},    {"enable-audio", 4},          {"enable-camera", 5},
      {"enable-terminal", 6},         {"enable-tunnel", 7},         {"enable-remote-restart", 8},
      {"enable-record-session", 9},   {"enable-block-input", 10},   {"enable-privacy-mode", 12},
      {"enable-trusted-devices", {}}, {"enable-keyboard ", {}},     {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_slot(c.key), c.slot) << c.key;
  // The top slot of the word is readable, and a key without a slot goes to the option.
  vqz::ControlPermissions all_off;
  all_off.permissions = 0x5555555555555555ull;
  EXPECT_EQ(control_slot_value(all_off, 31), 1u);
  EXPECT_TRUE(permission_with_option(all_off, "enable-trusted-devices", ""));
  EXPECT_FALSE(permission_with_option(all_off, "enable-privacy-mode", ""));
}

class PermissionOptionTest : public vqz_common::config::testing::ConfigFixture {};

// Through the stored options: a slot of 2 overrides "N", a slot of 1 overrides the empty value.
TEST_F(PermissionOptionTest, ReadsTheStoredOption) {
  vqz_common::config::set_option("enable-keyboard", "N");
  vqz_common::config::set_option("enable-audio", "no");
  EXPECT_FALSE(permission(std::nullopt, "enable-keyboard"));
  EXPECT_TRUE(permission(with_slot(0, 2), "enable-keyboard"));
  EXPECT_TRUE(permission(std::nullopt, "enable-audio"));
  EXPECT_FALSE(permission(with_slot(4, 1), "enable-audio"));
  EXPECT_TRUE(permission(std::nullopt, "enable-clipboard"));
  EXPECT_FALSE(permission(with_slot(2, 1), "enable-clipboard"));
}

}  // namespace
}  // namespace libquorvane::server::connection

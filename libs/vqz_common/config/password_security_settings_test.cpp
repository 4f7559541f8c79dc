#include "libs/vqz_common/config/password_security_settings.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_test_fixture.h"

namespace vqz_common::config {
namespace {

using config::default_settings;
using config::set_option;
using config::testing::ConfigFixture;

class PasswordSettingsTest : public ConfigFixture {};

TEST_F(PasswordSettingsTest, ApproveModeAndVerificationMethod) {
  struct Case {
    const char* value;
    ApproveMode mode;
  } modes[] = {{"password", ApproveMode::Password},
               {"click", ApproveMode::Click},
               {"Password", ApproveMode::Both},
               {"", ApproveMode::Both}};
  for (const auto& c : modes) {
    set_option("approve-mode", c.value);
    EXPECT_EQ(approve_mode(), c.mode) << c.value;
  }
  EXPECT_TRUE(permanent_enabled() && temporary_enabled());
  set_option("verification-method", "use-temporary-password");
  EXPECT_FALSE(permanent_enabled());
  EXPECT_TRUE(temporary_enabled());
  EXPECT_TRUE(has_valid_password());
  set_option("verification-method", "use-permanent-password");
  EXPECT_FALSE(has_valid_password());  // no permanent password set
  config::set_permanent_password("pw");
  EXPECT_TRUE(has_valid_password());
}

TEST_F(PasswordSettingsTest, HideCmNeedsAllThree) {
  set_option("approve-mode", "password");
  set_option("allow-hide-cm", "Y");
  EXPECT_FALSE(hide_cm());
  set_option("verification-method", "use-permanent-password");
  EXPECT_TRUE(hide_cm());
}

TEST_F(PasswordSettingsTest, TemporaryPasswordShape) {
  struct Case {
    const char* length;
    size_t expected;
  } cases[] = {{"10", 10}, {"8", 8}, {"12", 6}, {" 8", 6}, {"", 6}};
  for (const auto& c : cases) {
    set_option("temporary-password-length", c.length);
    EXPECT_EQ(generate_temporary_password().size(), c.expected) << c.length;
  }
  for (int i = 0; i < 50; ++i) {
    std::string p = generate_temporary_password();
    EXPECT_EQ(p.find_first_of("01loABCXYZ"), std::string::npos) << p;
  }
  set_option("allow-numeric-one-time-password", "Y");
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(generate_temporary_password().find_first_not_of("0123456789"), std::string::npos);
  std::string first = temporary_password();
  EXPECT_EQ(temporary_password(), first);
  update_temporary_password();
  EXPECT_EQ(temporary_password().size(), 6u);
}

TEST(TrustedDeviceExpiryTest, NinetyDaysExactly) {
  int64_t now = 10'000'000'000;
  EXPECT_FALSE(is_trusted_device_expired_at(now - kTrustedDeviceMaxAgeMs, now));
  EXPECT_TRUE(is_trusted_device_expired_at(now - kTrustedDeviceMaxAgeMs - 1, now));
  EXPECT_FALSE(is_trusted_device_expired_at(5, -100));  // a clock before the epoch counts as 0
  EXPECT_FALSE(is_trusted_device_expired_at(INT64_MAX, now));
}

}  // namespace
}  // namespace vqz_common::config

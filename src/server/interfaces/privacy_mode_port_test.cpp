#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/privacy_mode/fake_privacy_mode_impl.h"
#include "src/server/interfaces/privacy_mode.h"

namespace libquorvane::server::interfaces {
namespace {

// The connection's port over a registry: without an implementation nothing is supported or on
// and a turn-off fails as not supported; with one, the holder alone owns the mode and the
// port's key is the implementation's.
TEST(PrivacyModePortTest, ThePortFollowsTheRegistry) {
  privacy_mode::PrivacyModeRegistry empty("", {});
  ProgramPrivacyMode none(empty);
  EXPECT_FALSE(none.supported());
  EXPECT_FALSE(none.on_and_owned_by(0));
  EXPECT_FALSE(none.on_and_owned_by(7));
  EXPECT_EQ(none.impl_key(), "");
  auto off = none.turn_off(7);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "Not supported");

  auto calls = std::make_shared<privacy_mode::FakePrivacyModeCalls>();
  privacy_mode::PrivacyModeRegistry registry("privacy_mode_impl_port", {});
  registry.register_creator("privacy_mode_impl_port",
                            privacy_mode::fake_privacy_mode_creator(calls));
  ProgramPrivacyMode port(registry);
  EXPECT_TRUE(port.supported());
  // Nobody holds it: connection 0 does not own it either.
  EXPECT_FALSE(port.on_and_owned_by(0));
  ASSERT_TRUE(registry.turn_on_privacy_mode(7));
  EXPECT_TRUE(port.on_and_owned_by(7));
  EXPECT_FALSE(port.on_and_owned_by(5));
  EXPECT_EQ(port.impl_key(), "privacy_mode_impl_port");
  EXPECT_TRUE(port.turn_off(7));
  EXPECT_FALSE(port.on_and_owned_by(7));
  EXPECT_EQ(calls->lines(), (std::vector<std::string>{"on 7", "off 7"}));
}

}  // namespace
}  // namespace libquorvane::server::interfaces

#include "libs/vqz_common/config/help_links.h"

#include <gtest/gtest.h>

namespace vqz_common::config {
namespace {

TEST(HelpLinksTest, KnownKeysGiveFixedAddresses) {
  auto home = help_link("quorvane docs home");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->starts_with("https://"));
  EXPECT_TRUE(home->ends_with("/docs/en/"));
  auto x11 = help_link("quorvane docs x11-required");
  ASSERT_TRUE(x11);
  EXPECT_TRUE(x11->starts_with("https://"));
  EXPECT_TRUE(x11->ends_with("/docs/en/manual/linux/#x11-required"));
}

TEST(HelpLinksTest, AnythingElseGivesNothing) {
  for (const char* key : {"", "Quorvane docs home", "quorvane docs home ", "quorvane  docs home",
                          "https://evil.example/", "quorvane docs"}) {
    EXPECT_FALSE(help_link(key)) << key;
  }
  // An address from the table is not itself a key.
  EXPECT_FALSE(help_link(*help_link("quorvane docs home")));
}

}  // namespace
}  // namespace vqz_common::config

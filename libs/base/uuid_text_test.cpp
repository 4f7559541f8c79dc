#include "libs/base/uuid_text.h"

#include <gtest/gtest.h>

#include <regex>

namespace base {
namespace {

TEST(UuidText, SetsTheVersionAndVariantBitsOverAnyBytes) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_text({}), "00000000-0000-4000-8000-000000000000");
  const std::array<std::uint8_t, 16> counting{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  EXPECT_EQ(uuid_text(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST(UuidText, ARandomOneHasTheVersion4FormAndDiffers) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const auto first = random_uuid_text();
  const auto second = random_uuid_text();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace base

#include "libs/base/hex_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(HexText, DigitsAndGroups) {
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t> word{0xDE, 0xAD, 0xBE, 0xEF};
  const std::vector<std::uint8_t> odd{0x01, 0xAB, 0xCD};
  const std::vector<std::uint8_t> mac{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  EXPECT_EQ(hex_text(none), "");
  EXPECT_EQ(hex_text(odd), "01abcd");
  EXPECT_EQ(hex_text(word, HexCase::kUpper), "DEADBEEF");
  EXPECT_EQ(hex_groups(none, 4, " "), "");
  EXPECT_EQ(hex_groups(word, 4, " "), "dead beef");
  EXPECT_EQ(hex_groups(odd, 4, " "), "01ab cd");
  EXPECT_EQ(hex_groups(mac, 2, ":", HexCase::kUpper), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(hex_groups(odd, 3, "--"), "01a--bcd");
  EXPECT_EQ(hex_groups(odd, 0, "."), "0.1.a.b.c.d");
  // A 32-byte key: 16 groups of four digits, 15 blanks.
  EXPECT_EQ(hex_groups(std::vector<std::uint8_t>(32, 0xFF), 4, " ").size(), 64u + 15);
}

}  // namespace
}  // namespace base

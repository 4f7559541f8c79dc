#include "libs/base/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

constexpr std::string_view kMark = "\xEF\xBF\xBD";

std::string marks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kMark;
  return out;
}

TEST(Utf8TextTest, ValidityAndReplacementTable) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF", false, "a" + marks(1)},
      {"\xC0\xAF", false, marks(2)},          // overlong: neither byte starts text
      {"\xE0\x80\xAF", false, marks(3)},      // overlong three-byte form
      {"\xE2\x82", false, marks(1)},          // cut short at the end: one mark
      {"\xE2\x82x", false, marks(1) + "x"},   // cut short before a plain byte
      {"\xED\xA0\x80", false, marks(3)},      // surrogate
      {"\xF4\x90\x80\x80", false, marks(4)},  // above U+10FFFF
      {"\x80", false, marks(1)},              // lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_valid(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
  }
}

}  // namespace
}  // namespace base

#include "libs/base/utf8_text.h"

#include <gtest/gtest.h>

#include <random>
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

TEST(Utf8TextTest, CharactersOneBrokenPieceEach) {
  struct Case {
    std::string in;
    std::u32string points;
  };
  const Case cases[] = {
      {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E4\u20AC\U0001F600"},
      {"\xE2\x82x", U"\uFFFDx"},                  // cut short: one piece, not one per byte
      {"\xF0\x9F\x98", U"\uFFFD"},                // cut short at the end
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},    // overlong: no byte starts text
      {"\xED\xA0\x80z", U"\uFFFD\uFFFD\uFFFDz"},  // surrogate
      {"\xEF\xBF\xBD", U"\uFFFD"},                // the replacement character itself is text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_code_points(c.in), c.points);
  }
  // Only the valid start of a sequence that the text ends inside may still be completed.
  EXPECT_TRUE(utf8_char_at("x\xF0\x9F\x98", 1).cut_short);
  EXPECT_EQ(utf8_char_at("x\xF0\x9F\x98", 1).length, 3u);
  EXPECT_FALSE(utf8_char_at("\xE0\x80", 0).cut_short);
  EXPECT_FALSE(utf8_char_at("\xEF\xBF\xBD", 0).cut_short);
  EXPECT_TRUE(utf8_char_at("\xEF\xBF\xBD", 0).valid);
  EXPECT_FALSE(utf8_char_at("\xE2\x82x", 0).valid);
}

TEST(Utf8TextTest, RandomBytesDecodeAsTheLossyTextSays) {
  // Bytes weighted to the lead and continuation ranges, so that most pieces are near misses.
  std::mt19937 rng(7);
  const unsigned char pool[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20'000; ++round) {
    std::string bytes(rng() % 12, '\0');
    for (auto& b : bytes) b = static_cast<char>(pool[rng() % sizeof pool]);
    std::string encoded;
    for (const char32_t cp : utf8_code_points(bytes)) utf8_append(encoded, cp);
    ASSERT_EQ(encoded, utf8_lossy(bytes)) << testing::PrintToString(bytes);
    ASSERT_TRUE(utf8_valid(encoded));
    if (utf8_valid(bytes)) {
      ASSERT_EQ(encoded, bytes);
    }
  }
}

}  // namespace
}  // namespace base

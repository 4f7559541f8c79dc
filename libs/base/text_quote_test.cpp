#include "libs/base/text_quote.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(DebugQuote, BothStyles) {
  struct Case {
    std::string in;
    std::string full;
    std::string controls;
  };
  const std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {"plain 'text'", R"("plain 'text'")", R"("plain 'text'")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {std::string("\0\t\n\r", 4), R"("\0\t\n\r")", R"("\0\t\n\r")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")", R"("\u{85}")"},  // next line, a C1 control
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\"", "\"gr\xc3\xbc\xc3\x9f\""},
      {"a\xcc\x81", R"("a\u{301}")", "\"a\xcc\x81\""},                       // combining accent
      {"\xe2\x80\x8b", R"("\u{200b}")", "\"\xe2\x80\x8b\""},                 // zero-width space
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},  // emoji
      // Not UTF-8: a lone continuation byte, a cut sequence, an encoded surrogate.
      {"a\x80z", R"("a\x80z")", "\"a\x80z\""},
      {"\xe2\x82", R"("\xe2\x82")", "\"\xe2\x82\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", "\"\xed\xa0\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.full) << c.in;
    EXPECT_EQ(debug_quote(c.in, QuoteStyle::kControls), c.controls) << c.in;
  }
}

TEST(DebugQuote, Bytes) {
  EXPECT_EQ(debug_quote_bytes(""), R"(b"")");
  EXPECT_EQ(debug_quote_bytes(std::string("a'\"\\\0\t\n\r\x01\x7f\xff~ ", 13)),
            R"(b"a'\"\\\0\t\n\r\x01\x7f\xff~ ")");
}

// Pieces go out as runs; the first failing write ends the output there.
TEST(DebugQuote, WriterSeesRunsAndStopsAtAFailure) {
  std::vector<std::string> pieces;
  auto record = [&](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  };
  EXPECT_TRUE(write_debug_quote("ab\ncd", QuoteStyle::kFull, record));
  EXPECT_EQ(pieces, (std::vector<std::string>{"\"", "ab", "\\n", "cd", "\""}));

  for (std::size_t fail_at = 0; fail_at < 5; ++fail_at) {
    std::string out;
    std::size_t calls = 0;
    auto failing = [&](std::string_view p) {
      if (calls++ == fail_at) return false;
      out += p;
      return true;
    };
    EXPECT_FALSE(write_debug_quote("ab\ncd", QuoteStyle::kFull, failing));
    EXPECT_EQ(calls, fail_at + 1);
    calls = 0;
    out.clear();
    EXPECT_FALSE(write_debug_quote_bytes("ab\ncd", failing));
    EXPECT_EQ(calls, fail_at + 1);
  }
}

// Every byte value: the full style escapes each byte that is not UTF-8, the controls style
// hands them on untouched, and a byte string escapes all but printable ASCII.
TEST(DebugQuote, AllByteValues) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string high = all.substr(0x80);
  const std::string full = debug_quote(all);
  EXPECT_NE(full.find(R"(~\u{7f}\x80\x81\x82)"), std::string::npos) << full;
  EXPECT_TRUE(full.ends_with(R"(\xfe\xff")")) << full;
  EXPECT_EQ(full.find('\x80'), std::string::npos);
  EXPECT_TRUE(debug_quote(all, QuoteStyle::kControls).ends_with(high + "\""));
  // 93 plain, 2 + 4 short escapes of two characters, 157 bytes as \xNN.
  EXPECT_EQ(debug_quote_bytes(all).size(), 3u + 93 + 6 * 2 + 157 * 4);
}

}  // namespace
}  // namespace base

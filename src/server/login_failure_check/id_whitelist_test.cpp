#include "src/server/login_failure_check/id_whitelist.h"

#include <gtest/gtest.h>

namespace libquorvane::server::login_failure_check {
namespace {

TEST(IdMatchesWhitelist, PatternsAgainstIds) {
  struct Case {
    std::vector<std::string> patterns;
    std::string id;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{}, "anything", true},
      {{"abc*"}, "ABCdef", true},
      {{"abc*"}, "xabc", false},
      {{"12?4"}, "1234", true},
      {{"12?4"}, "1234@server", true},
      {{"12?4"}, "124", false},
      {{"12?4"}, "12345", false},
      {{"12?4"}, "9@1234", false},
      {{"1234@server"}, "1234@SERVER", true},
      {{"  987  "}, " 987\t", true},
      {{"*"}, "", true},
      {{""}, "", true},
      {{""}, "1", false},
      {{"a*b*c"}, "axxbyyc", true},
      {{"a*c"}, "abcbc", true},
      {{"a*c"}, "abcb", false},
      {{"a**"}, "a", true},
      {{"*x*y"}, "xxyxy", true},
      {{"1?3"},
       "1\xC3\xA9"
       "3",
       true},  // "?" is one character, not one byte
      {{"\xC3\x84*"},
       "\xC3\xA4"
       "bc",
       true},  // Ä lowered to ä
      {{"1?3"},
       "1\xFF"
       "3",
       true},  // a broken byte is one replacement character
      {{"111", "2*"}, "2000", true},
      {{"111", "2*"}, "3000", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_matches_whitelist(c.patterns, c.id), c.matches)
        << (c.patterns.empty() ? "(none)" : c.patterns[0]) << " vs " << c.id;
  }
}

TEST(IdWhitelistPatterns, SplitTrimmedWithoutEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(id_whitelist_patterns(""), V{});
  EXPECT_EQ(id_whitelist_patterns(" , ,\t,"), V{});
  EXPECT_EQ(id_whitelist_patterns("123, abc* ,,12?4@srv"), (V{"123", "abc*", "12?4@srv"}));
  EXPECT_EQ(id_whitelist_patterns("\xE3\x80\x80x y\xE3\x80\x80"), V{"x y"});  // ideographic space
}

TEST(WildcardMatch, LongRunsOfStarsStayFast) {
  std::u32string pattern;
  for (int i = 0; i < 2000; ++i) pattern += U"*a";
  pattern += U"b";
  const std::u32string text(100000, U'a');
  EXPECT_FALSE(wildcard_match(pattern, text));
}

}  // namespace
}  // namespace libquorvane::server::login_failure_check

#include "libs/base/text_split.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TextSplitTest, KeepsEmptyPiecesAndMultiCharacterSeparators) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("", ","), V{""});
  EXPECT_EQ(split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(split("host--key--x", "--"), (V{"host", "key", "x"}));
  EXPECT_EQ(split("a-b", "--"), V{"a-b"});
  EXPECT_EQ(split("abc", ""), V{"abc"});
}

TEST(TextSplitTest, ReplacesEveryOccurrenceOnce) {
  EXPECT_EQ(replace_all("", "a", "b"), "");
  EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(replace_all("x-licensed--y", "-licensed-", "-"), "x--y");
  EXPECT_EQ(replace_all("line\nline\n", "\n", "\n  "), "line\n  line\n  ");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all("abc", "abcd", "x"), "abc");
}

}  // namespace
}  // namespace base

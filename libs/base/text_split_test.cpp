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

}  // namespace
}  // namespace base

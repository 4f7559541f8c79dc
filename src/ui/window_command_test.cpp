#include "src/ui/window_command.h"

#include <gtest/gtest.h>

namespace libquorvane::ui {
namespace {

TEST(WindowCommandTest, ArgumentListsAndTheirWindows) {
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, WindowKind>> cases = {
      {{}, WindowKind::kMain},
      {{"--cm"}, WindowKind::kConnectionManager},
      {{"--install"}, WindowKind::kInstall},
      {{"--connect", "123"}, WindowKind::kSession},
      {{"--play", "x"}, WindowKind::kSession},
      {{"--file-transfer", "1", "extra"}, WindowKind::kSession},
      // A session window needs its peer.
      {{"--connect"}, WindowKind::kNone},
      {{"--no-such-flag"}, WindowKind::kNone},
      {{"--CM"}, WindowKind::kNone},
  };
  for (const auto& [args, kind] : cases) {
    EXPECT_EQ(window_kind(args), kind) << debug_list(args);
    EXPECT_EQ(window_for_command(args), kind) << debug_list(args);
  }
}

TEST(WindowCommandTest, DebugListQuotesAndEscapes) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"--play", "a\"b"}), R"(["--play", "a\"b"])");
  EXPECT_EQ(debug_list({"back\\slash"}), R"(["back\\slash"])");
}

}  // namespace
}  // namespace libquorvane::ui

// ctest-label: integration
#include "src/platform/linux/xrandr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "libs/base/process.h"
#include "tests/support/xorg_dummy.h"

namespace libquorvane::platform::linux {
namespace {

constexpr std::string_view kQuery =
    "Screen 0: minimum 320 x 200, current 3200 x 1080, maximum 3840 x 1080\n"
    "DUMMY0 connected primary 1920x1080+0+0 (normal left inverted right) 0mm x 0mm\n"
    "   1920x1080     60.00*+\n"
    "   1280x720      59.86  \n"
    "   1280x720i     60.00  \n"
    "DUMMY1 connected 1280x720+1920+0 0mm x 0mm\n"
    "   1920x1080_60.00  59.96  \n"
    "   1280x720      59.86 *\n"
    "DUMMY10 disconnected\n"
    "   640x480 60.00\n"
    "DUMMY2 disconnected\n"
    "  garbagex1 x 0x0 -5x3\n";

TEST(XrandrTest, ModesAndTheCurrentOneOfAnOutput) {
  using R = XrandrResolution;
  struct Case {
    std::string_view output;
    std::vector<R> modes;
    std::optional<R> current;
  };
  const Case cases[] = {
      {"DUMMY0", {{1920, 1080}, {1280, 720}, {1280, 720}}, R{1920, 1080}},
      {"DUMMY1", {{1920, 1080}, {1280, 720}}, R{1280, 720}},
      {"DUMMY10", {{640, 480}}, std::nullopt},  // not DUMMY1's
      {"DUMMY2", {}, std::nullopt},
      {"DUMMY", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"Screen", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_xrandr_resolutions(kQuery, c.output), c.modes);
    EXPECT_EQ(parse_xrandr_current(kQuery, c.output), c.current);
  }
  EXPECT_TRUE(parse_xrandr_resolutions("DUMMY0 connected\n   1920x", "DUMMY0").empty());
  EXPECT_TRUE(parse_xrandr_resolutions("DUMMY0 connected\n   99999999999x1", "DUMMY0").empty());
}

TEST(XrandrTest, ChangesAModeOnXorgDummy) {
  auto xorg = test_support::XorgDummy::start();
  ASSERT_TRUE(xorg) << xorg.error().message();
  for (const auto& [name, value] : (*xorg)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  auto modes = get_xrandr_resolutions("DUMMY0");
  EXPECT_NE(std::find(modes.begin(), modes.end(), XrandrResolution{1920, 1080}), modes.end());
  EXPECT_NE(std::find(modes.begin(), modes.end(), XrandrResolution{1280, 720}), modes.end());

  auto current = [] {
    auto out = base::run_process({"xrandr", "--query"});
    return out ? parse_xrandr_current(out->out, "DUMMY0") : std::nullopt;
  };
  EXPECT_EQ(current(), (XrandrResolution{1920, 1080}));
  ASSERT_TRUE(xrandr_change_resolution("DUMMY0", 1280, 720));
  EXPECT_EQ(current(), (XrandrResolution{1280, 720}));
  ASSERT_TRUE(xrandr_change_resolution("DUMMY0", 1280, 720));  // already there
  auto unknown_mode = xrandr_change_resolution("DUMMY0", 1234, 567);
  ASSERT_FALSE(unknown_mode);
  EXPECT_NE(unknown_mode.error().message().find("xrandr failed"), std::string::npos);
  auto no_output = xrandr_change_resolution("NOPE; touch /tmp/x", 1280, 720);
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error().message(),
            "Failed to find the current resolution of NOPE; touch /tmp/x");
  ASSERT_TRUE(xrandr_change_resolution("DUMMY0", 1920, 1080));
  EXPECT_EQ(current(), (XrandrResolution{1920, 1080}));
}

}  // namespace
}  // namespace libquorvane::platform::linux

// ctest-label: integration
#include "libs/pixora/src/wayland/outputs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/sway_headless.h"

namespace pixora::wayland {
namespace {

using vqz_common::log::LogCapture;

class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sway = test_support::SwayHeadless::start();
    if (!sway && test_support::headless_unavailable(sway.error()))
      GTEST_SKIP() << sway.error().message();
    ASSERT_TRUE(sway) << sway.error().message();
    sway_ = std::move(*sway);
    for (const auto& [k, v] : sway_->client_env()) setenv(k.c_str(), v.c_str(), 1);
  }
  void swaymsg(std::vector<std::string> args) {
    auto r = sway_->swaymsg(args);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::unique_ptr<test_support::SwayHeadless> sway_;
};

TEST_F(OutputsTest, OutputsWithPositionsScalesAndTransforms) {
  auto one = wayland_outputs_get();
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0],
            (WaylandDisplayInfo{"HEADLESS-1", 0, 0, 1920, 1080, std::pair{1920, 1080}, 60000, 0}));

  swaymsg({"create_output"});
  swaymsg({"output", "HEADLESS-2", "resolution", "1280x720", "position", "1920", "0", "scale", "2",
           "transform", "90"});
  swaymsg({"output", "HEADLESS-1", "position", "0", "100"});
  auto two = wayland_outputs_get();
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].y, 100);
  // Mode size in pixels, the logical size scaled and turned, the rotation in degrees as the
  // protocol counts it (counter-clockwise: sway's clockwise "90" is the protocol's 270).
  EXPECT_EQ((*two)[1], (WaylandDisplayInfo{"HEADLESS-2", 1920, 0, 1280, 720, std::pair{360, 640},
                                           60000, 270}));

  LogCapture::get().clear();
  swaymsg({"output", "HEADLESS-2", "transform", "flipped-180"});
  for (int i = 0; i < 2; ++i) {
    auto flipped = wayland_outputs_get();
    ASSERT_TRUE(flipped);
    EXPECT_EQ((*flipped)[1].transform, 180);
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "an output reports a flipped transform"),
            1u);
}

TEST(OutputsNoCompositorTest, UnreachableCompositorIsAnError) {
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  setenv("WAYLAND_DISPLAY", "wayland-77", 1);
  auto outputs = wayland_outputs_get();
  ASSERT_FALSE(outputs);
  EXPECT_TRUE(outputs.error().message().starts_with("Failed to connect to the Wayland compositor"));
}

TEST(OutputsNoCompositorTest, TransformRotation) {
  const int expected[] = {0, 90, 180, 270, 0, 90, 180, 270};
  for (int t = 0; t < 8; ++t) EXPECT_EQ(transform_rotation(t), expected[t]) << t;
}

}  // namespace
}  // namespace pixora::wayland

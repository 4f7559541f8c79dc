// ctest-label: integration
// Capture on a real Xorg with the dummy driver: two monitors side by side, real mode changes and
// an output turned off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <cstring>
#include <random>

#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/x11_display.h"
#include "tests/support/xorg_dummy.h"

namespace pixora::common {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<test_support::XorgDummy> start_xorg(int depth) {
  auto xorg = test_support::XorgDummy::start({depth});
  if (!xorg) {
    ADD_FAILURE() << xorg.error().message();
    return nullptr;
  }
  for (const auto& [name, value] : (*xorg)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  return std::move(*xorg);
}

void put_pixels(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                std::uint8_t depth, const std::vector<std::uint8_t>& pixels) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, root, 0, nullptr);
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_put_image_checked(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, width, height, x, y, 0,
                               depth, static_cast<std::uint32_t>(pixels.size()), pixels.data()));
  EXPECT_EQ(error, nullptr);
  std::free(error);
  xcb_disconnect(c);
}

std::vector<X11Display> listed() {
  auto displays = x11_display_list();
  EXPECT_TRUE(displays) << displays.error().message();
  return displays ? *displays : std::vector<X11Display>{};
}

// Draws a random block into the monitor and checks it arrives exactly in that monitor's frame.
void expect_block_arrives(const X11Display& display, std::uint8_t depth, unsigned seed) {
  const std::size_t bpp = depth == 16 ? 2 : 4;
  const std::uint32_t mask = depth == 16 ? 0xFFFF : 0xFFFFFF;
  auto capturer = capturer_new(display);
  ASSERT_TRUE(capturer) << capturer.error().message();
  ASSERT_TRUE((*capturer)->frame(0s));
  constexpr std::uint16_t kW = 40, kH = 24;
  std::vector<std::uint8_t> pixels(kW * kH * bpp);
  std::mt19937 rng(seed);
  for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
  const std::int16_t at_x = 17, at_y = 9;  // inside the monitor
  put_pixels(static_cast<std::int16_t>(display.x + at_x),
             static_cast<std::int16_t>(display.y + at_y), kW, kH, depth, pixels);
  auto frame = (*capturer)->frame(0s);
  ASSERT_TRUE(frame) << frame.error().message();
  ASSERT_EQ(frame->stride[0], display.width * bpp);
  for (std::size_t row = 0; row < kH; ++row)
    for (std::size_t col = 0; col < kW; ++col) {
      std::uint32_t want = 0, got = 0;
      std::memcpy(&want, &pixels[(row * kW + col) * bpp], bpp);
      std::memcpy(&got, &frame->data[(at_y + row) * frame->stride[0] + (at_x + col) * bpp], bpp);
      ASSERT_EQ(got & mask, want & mask) << row << "," << col;
    }
  auto still = (*capturer)->frame(0s);
  ASSERT_FALSE(still);
  EXPECT_TRUE(is_would_block(still.error()));
}

TEST(XorgDummyCaptureTest, TwoMonitorsModeChangesAndAnOutputTurnedOff) {
  auto xorg = start_xorg(24);
  ASSERT_TRUE(xorg);
  auto one = listed();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "DUMMY0");
  EXPECT_EQ(one[0].width, 1920);
  EXPECT_EQ(one[0].height, 1080);

  ASSERT_TRUE(xorg->add_second_monitor());
  auto two = listed();
  ASSERT_EQ(two.size(), 2u);
  // The reply's order, kept as it comes: this server lists its primary monitor first.
  EXPECT_EQ(two[0].name, "DUMMY1");
  EXPECT_EQ(two[0].x, 1920);
  EXPECT_EQ(two[0].y, 0);
  EXPECT_EQ(two[0].width, 1280);
  EXPECT_EQ(two[0].height, 720);
  EXPECT_EQ(two[1].name, "DUMMY0");
  EXPECT_EQ(two[1].x, 0);
  EXPECT_EQ(two[1].width, 1920);
  for (const auto& d : two) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.pixfmt, Pixfmt::kBGRA);
    expect_block_arrives(d, 24, d.x + 1);
  }

  ASSERT_TRUE(xorg->xrandr({"--output", "DUMMY0", "--mode", "1280x720"}));
  auto changed = listed();
  ASSERT_EQ(changed.size(), 2u);
  ASSERT_EQ(changed[1].name, "DUMMY0");
  EXPECT_EQ(changed[1].width, 1280);
  EXPECT_EQ(changed[1].height, 720);
  expect_block_arrives(changed[1], 24, 3);

  ASSERT_TRUE(xorg->xrandr({"--output", "DUMMY1", "--off"}));
  auto off = listed();
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].name, "DUMMY0");
}

TEST(XorgDummyCaptureTest, Depth16IsRgb565) {
  auto xorg = start_xorg(16);
  ASSERT_TRUE(xorg);
  auto displays = listed();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].pixfmt, Pixfmt::kRGB565LE);
  expect_block_arrives(displays[0], 16, 7);
}

}  // namespace
}  // namespace pixora::common

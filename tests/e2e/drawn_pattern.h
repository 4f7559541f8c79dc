#pragma once

// What the X client on the controlled side draws for the session tests: flat blocks the codec
// keeps well, and the luma PSNR that compares a picture read back with them.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace drawn_pattern {

// A pattern of flat blocks the codec keeps well: what the X client draws, as packed RGB.
struct Block {
  std::int16_t x, y;
  std::uint16_t w, h;
  std::uint32_t rgb;
};
inline const std::vector<Block> kPattern = {
    {0, 0, 1280, 800, 0x202020},  {0, 0, 640, 400, 0xd03030},     {640, 0, 640, 400, 0x30c030},
    {0, 400, 640, 400, 0x3040d0}, {640, 400, 640, 400, 0xe0e0e0}, {480, 300, 320, 200, 0xf0c020},
};

// Fills rectangles of display `display`'s root window with one colour (0xRRGGBB), in one request.
inline void fill_rects(const std::string& display, std::uint32_t rgb,
                       const std::vector<xcb_rectangle_t>& rects) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    ADD_FAILURE() << "no X connection to " << display;
    xcb_disconnect(c);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t values[] = {rgb};
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, values);
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_poly_fill_rectangle_checked(c, screen->root, gc,
                                         static_cast<std::uint32_t>(rects.size()), rects.data()));
  EXPECT_EQ(error, nullptr) << "fill error " << (error ? int(error->error_code) : 0);
  std::free(error);
  xcb_free_gc(c, gc);
  xcb_disconnect(c);
}

// Fills one block of display `display`'s root window.
inline void fill(const std::string& display, const Block& b) {
  fill_rects(display, b.rgb, {{b.x, b.y, b.w, b.h}});
}

inline void draw(const std::string& display) {
  for (const Block& b : kPattern) fill(display, b);
}

inline std::vector<std::uint8_t> pattern_rgb(std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (const Block& b : kPattern)
    for (std::size_t y = b.y; y < std::min<std::size_t>(h, b.y + b.h); ++y)
      for (std::size_t x = b.x; x < std::min<std::size_t>(w, b.x + b.w); ++x) {
        std::uint8_t* p = rgb.data() + (y * w + x) * 3;
        p[0] = (b.rgb >> 16) & 0xff, p[1] = (b.rgb >> 8) & 0xff, p[2] = b.rgb & 0xff;
      }
  return rgb;
}

// Luma PSNR of two packed RGB pictures of one size (BT.601 weights).
inline double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  const std::size_t n = a.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    auto luma = [](const std::uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };
    const double d = luma(&a[i * 3]) - luma(&b[i * 3]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace drawn_pattern

#pragma once

// What the X client on the controlled side draws for the session tests: flat blocks the codec
// keeps well, a screen of small blocks that change a few at a time, and the luma PSNR that
// compares a picture read back with them.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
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

// What was drawn, as packed RGB, with the coordinates of its block edges along each axis (where a
// picture scaled from it mixes two blocks).
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<int> edges_x, edges_y;
};

inline Picture pattern_picture(int w, int h) {
  Picture p{w, h, pattern_rgb(w, h), {}, {}};
  for (const Block& b : kPattern) {
    p.edges_x.insert(p.edges_x.end(), {b.x, b.x + b.w});
    p.edges_y.insert(p.edges_y.end(), {b.y, b.y + b.h});
  }
  return p;
}

// A screen covered with 16×16 blocks, each of one of eight colours spread over the luma range
// and mixed without a period the eye (or a codec) could take for a flat field; blocks change a
// few at a time.
class BlockGrid {
 public:
  static constexpr int kSide = 16;

  BlockGrid(int width, int height)
      : width_(width),
        height_(height),
        columns_((width + kSide - 1) / kSide),
        colour_(static_cast<std::size_t>(columns_ * ((height + kSide - 1) / kSide))) {
    for (std::size_t i = 0; i < colour_.size(); ++i) {
      // An integer hash of the block's index: neighbours in a row or a column are unrelated.
      std::uint32_t h = static_cast<std::uint32_t>(i) + 0x9e3779b9u;
      h = (h ^ (h >> 16)) * 0x7feb352du;
      h = (h ^ (h >> 15)) * 0x846ca68bu;
      colour_[i] = static_cast<std::uint8_t>((h ^ (h >> 16)) % kPalette.size());
    }
  }
  std::size_t blocks() const { return colour_.size(); }

  void draw(const std::string& display) const {
    std::vector<std::size_t> all(colour_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    draw_blocks(display, all);
  }
  // The blocks `changed` take the colour half the palette away (another luma) and are drawn.
  void change(const std::string& display, const std::vector<std::size_t>& changed) {
    for (std::size_t i : changed)
      colour_[i] = static_cast<std::uint8_t>((colour_[i] + kPalette.size() / 2) % kPalette.size());
    draw_blocks(display, changed);
  }
  // The block a point lies in.
  std::size_t block_at(int x, int y) const {
    return static_cast<std::size_t>((y / kSide) * columns_ + x / kSide);
  }

  Picture picture() const {
    Picture p{
        width_, height_, std::vector<std::uint8_t>(std::size_t(width_) * height_ * 3), {}, {}};
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        const std::uint32_t rgb = kPalette[colour_[block_at(x, y)]];
        std::uint8_t* at = p.rgb.data() + (std::size_t(y) * width_ + x) * 3;
        at[0] = (rgb >> 16) & 0xff, at[1] = (rgb >> 8) & 0xff, at[2] = rgb & 0xff;
      }
    for (int x = 0; x <= width_; x += kSide) p.edges_x.push_back(x);
    for (int y = 0; y <= height_; y += kSide) p.edges_y.push_back(y);
    return p;
  }

 private:
  // Ordered so that colours half the list apart differ much in luma.
  static constexpr std::array<std::uint32_t, 8> kPalette = {0x101010, 0xd03030, 0x3040d0, 0x30a0a0,
                                                            0xf0f0f0, 0x70e070, 0xf0c020, 0xe080e0};

  // One request per colour.
  void draw_blocks(const std::string& display, const std::vector<std::size_t>& which) const {
    std::map<std::uint32_t, std::vector<xcb_rectangle_t>> by_colour;
    for (std::size_t i : which) {
      const int x = static_cast<int>(i % columns_) * kSide;
      const int y = static_cast<int>(i / columns_) * kSide;
      by_colour[kPalette[colour_[i]]].push_back(
          {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
           static_cast<std::uint16_t>(std::min(kSide, width_ - x)),
           static_cast<std::uint16_t>(std::min(kSide, height_ - y))});
    }
    for (const auto& [rgb, rects] : by_colour) fill_rects(display, rgb, rects);
  }

  int width_, height_, columns_;
  std::vector<std::uint8_t> colour_;
};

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

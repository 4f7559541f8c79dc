#pragma once

// A display's picture for the screenshot tests whose every pixel tells where it is, so that a
// crop that is off by a pixel shows.

#include <cstdint>
#include <vector>

#include "libs/base/image/png.h"

namespace libquorvane::internal_relay::ui_automation::testing {

// R and G are the low bytes of x and y, B their high bits (x's in the upper four).
inline std::vector<std::uint8_t> position_png(int width, int height) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>((x >> 8) << 4 | (y >> 8)), 255});
    }
  }
  return *base::image::encode_png(rgba, width, height);
}

}  // namespace libquorvane::internal_relay::ui_automation::testing

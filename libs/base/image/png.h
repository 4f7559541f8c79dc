#pragma once

// PNG encoding of 8-bit pictures held in memory: RGBA rows (4 bytes a pixel), RGB rows (3) or
// grey rows (1 byte a pixel), rows packed without padding; and the decoding of a PNG file into
// 8-bit RGBA rows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace base::image {

enum class PngPixels { kRgba, kGrey, kRgb };

// The PNG file of a `width` × `height` picture. An empty size, a size libpng cannot hold or
// fewer bytes than the size needs is an error naming the sizes; bytes beyond are ignored.
base::Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> pixels,
                                                   std::size_t width, std::size_t height,
                                                   PngPixels kind = PngPixels::kRgba);

// An 8-bit RGBA picture, rows top to bottom, packed.
struct RgbaImage {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The picture of the PNG file `png`, whatever its colour type and depth: 16-bit channels are
// scaled to 8 bits, palettes, grey and missing alpha expanded to RGBA. A file that is not a
// PNG, is cut short or holds more than `max_side` pixels on a side is an error saying why.
base::Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png,
                                        std::size_t max_side = 4096);

}  // namespace base::image

#pragma once

// PNG encoding of 8-bit pictures held in memory: RGBA rows (4 bytes a pixel) or grey rows
// (1 byte a pixel), rows packed without padding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace base::image {

enum class PngPixels { kRgba, kGrey };

// The PNG file of a `width` × `height` picture. An empty size, a size libpng cannot hold or
// fewer bytes than the size needs is an error naming the sizes; bytes beyond are ignored.
base::Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> pixels,
                                                   std::size_t width, std::size_t height,
                                                   PngPixels kind = PngPixels::kRgba);

}  // namespace base::image

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pixora::common {

enum class Pixfmt : std::uint8_t {
  kBGRA = 0,
  kRGBA = 1,
  kRGB565LE = 2,
  kI420 = 3,
  kNV12 = 4,
  kI444 = 5,
};

// "BGRA", "RGBA", "RGB565LE", "I420", "NV12", "I444".
std::string_view pixfmt_name(Pixfmt pixfmt);
// Bytes per pixel rounded up, what buffers are sized with: 4, 4, 2, 2, 2, 3.
std::size_t pixfmt_bytes_per_pixel(Pixfmt pixfmt);

}  // namespace pixora::common

// One frame as a camera hands it over, through the camera frame decoders. The first six bytes
// pick the source format, the negotiated size and extra row padding; the rest is the frame. A
// decoded frame fills exactly width × height × 4 bytes; nothing a camera sends (short buffers,
// broken or mis-sized JPEG) may crash or end the process.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/pixora/src/common/camera_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pixora::common;
  constexpr std::size_t kHeader = 6;
  if (size < kHeader) return 0;
  CameraFormat format;
  format.fourcc = kCameraFormats[data[0] % 4];
  format.width = 1 + (data[1] | (data[2] << 8)) % 4096;
  format.height = 1 + (data[3] | (data[4] << 8)) % 4096;
  // Up to 4K × 2K: as large as a camera frame gets.
  if (std::uint64_t{format.width} * format.height > 4096u * 2160u) return 0;
  const std::uint32_t padding = data[5] % 64;
  if (padding != 0 && format.fourcc != kFourccMjpeg) {
    const std::uint32_t row = format.fourcc == kFourccYuyv   ? (format.width + 1) / 2 * 4
                              : format.fourcc == kFourccNv12 ? format.width
                                                             : format.width * 3;
    // A padding above 48 stands for a driver reporting a pitch below the row.
    format.bytes_per_line = padding > 48 ? row - (row > 1 ? 1 : 0) : row + padding;
  }
  static std::vector<std::uint8_t> rgba;
  auto decoded = camera_frame_to_rgba(format, std::span(data + kHeader, size - kHeader), rgba);
  if (decoded && rgba.size() != std::size_t{format.width} * format.height * 4) std::abort();
  return 0;
}

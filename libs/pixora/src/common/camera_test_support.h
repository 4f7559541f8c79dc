#pragma once

// Camera frames for tests: a smooth reference picture and the bytes a camera would send for it
// in each source format.

#include <cstdint>
#include <vector>

#include "libs/pixora/src/common/camera_frame.h"

namespace pixora::common::testing {

// RGBA bytes of a gradient whose colours change slowly (so chroma subsampling loses little);
// `seed` shifts the pattern, so two seeds give two different pictures.
std::vector<std::uint8_t> camera_reference_rgba(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t seed = 0);

// The picture in the camera format `format` (its fourcc, size and row pitch; a pitch of 0 is
// the packed one). MJPEG at quality 95.
std::vector<std::uint8_t> camera_frame_bytes(const CameraFormat& format,
                                             const std::vector<std::uint8_t>& rgba);

// The largest difference of one channel between two RGBA pictures of the same size, and the
// mean difference.
struct PictureDifference {
  int largest = 0;
  double mean = 0;
};
PictureDifference picture_difference(const std::vector<std::uint8_t>& a,
                                     const std::vector<std::uint8_t>& b);

}  // namespace pixora::common::testing

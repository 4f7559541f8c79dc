#pragma once

// Camera frames to 8-bit RGBA (bytes R, G, B, A; rows packed): MJPEG through libjpeg, YUYV,
// NV12 and 24-bit RGB ("RGB3", R first) through libyuv.
//
// The bytes come from a device and are not trusted: a buffer shorter than its format needs is
// refused before any conversion reads it, a JPEG whose own size differs from the negotiated one
// is refused before its pixels are allocated, and libjpeg's errors come back as error values
// (its default handler would end the process).

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/v4l2.h"

namespace pixora::common {

inline constexpr std::uint32_t kFourccMjpeg = fourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kFourccYuyv = fourcc('Y', 'U', 'Y', 'V');
inline constexpr std::uint32_t kFourccNv12 = fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t kFourccRgb3 = fourcc('R', 'G', 'B', '3');

// The source formats a camera is opened with, in order of preference.
inline constexpr std::uint32_t kCameraFormats[] = {kFourccMjpeg, kFourccYuyv, kFourccNv12,
                                                   kFourccRgb3};

// The largest frame side accepted (the V4L2 limit of common drivers is far below).
inline constexpr std::uint32_t kMaxCameraSide = 16384;

// The bytes a frame of the format needs (0 for MJPEG, whose size is its own).
base::Result<std::size_t> camera_frame_min_size(const CameraFormat& format);

// Decodes one frame into `out` (resized to width × height × 4 of the format).
base::Result<void> camera_frame_to_rgba(const CameraFormat& format,
                                        std::span<const std::uint8_t> data,
                                        std::vector<std::uint8_t>& out);

}  // namespace pixora::common

#pragma once

// Conversion of captured frames with libyuv: to the planar layout an encoder wants, and to RGBA
// for screenshots. No scaling: a frame smaller than the layout fills only its own area.

#include <cstdint>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/codec_types.h"

namespace pixora::common {

// The call sites named in the texts of failing libyuv calls.
inline constexpr std::string_view kConvertSite =
    "pixora::common::convert:libs/pixora/src/common/convert:108:21";
inline constexpr std::string_view kConvertStepSite =
    "pixora::common::convert:libs/pixora/src/common/convert:101:21";
inline constexpr std::string_view kConvertFrameSite =
    "pixora::common::convert:libs/pixora/src/common/convert:222:13";

// Converts a BGRA, RGBA or RGB565LE frame into `dst` in the layout's format (Y at offset 0, the
// other planes at u and v), through `scratch` where one libyuv call cannot do it. Both buffers
// are the caller's and are reused: they grow only when the size changes. The frame is refused
// when it is larger than the layout, its stride or data too short, or the layout's planes do not
// fit the buffer size the layout's format gives.
base::Result<void> convert_to_yuv(const Frame& frame, const YuvLayout& layout,
                                  std::vector<std::uint8_t>& dst,
                                  std::vector<std::uint8_t>& scratch);

// Appends an RGBA frame to `out` as it is, converts a BGRA one into `out` (resized to the
// frame's data length, rows the frame's stride apart); any other format is refused.
base::Result<void> convert_frame(const Frame& frame, std::vector<std::uint8_t>& out);

}  // namespace pixora::common

#include "libs/pixora/src/common/camera_frame.h"

#include <fmt/format.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pixora::common {

namespace {

std::uint32_t row_bytes_of(const CameraFormat& format) {
  const std::uint64_t w = format.width;
  switch (format.fourcc) {
    case kFourccYuyv:
      return static_cast<std::uint32_t>(((w + 1) / 2) * 4);
    case kFourccNv12:
      return format.width;
    case kFourccRgb3:
      return static_cast<std::uint32_t>(w * 3);
    default:
      return 0;
  }
}

// The row pitch of the first plane: the driver's, or the packed one when it gave none.
base::Result<std::uint32_t> pitch_of(const CameraFormat& format) {
  const std::uint32_t row_bytes = row_bytes_of(format);
  if (format.bytes_per_line == 0) return row_bytes;
  if (format.bytes_per_line < row_bytes)
    return base::make_error(fmt::format("row pitch {} is below the {} bytes of a {} row",
                                        format.bytes_per_line, row_bytes,
                                        fourcc_text(format.fourcc)));
  return format.bytes_per_line;
}

base::Result<void> yuv_status(int status, std::string_view call) {
  if (status == 0) return {};
  return base::make_error(fmt::format("{} failed ({})", call, status));
}

// libjpeg's error manager: errors jump back to the decoder instead of ending the process,
// warnings (corrupt entropy data, a truncated scan) are not printed.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_error_exit_to_caller(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

extern "C" void jpeg_keep_quiet(j_common_ptr, int) {}

// Only trivially destructible objects live in this frame: a longjmp out of libjpeg skips
// nothing that needs its destructor.
bool decode_jpeg_rows(jpeg_decompress_struct& info, JpegErrors& errors,
                      std::span<const std::uint8_t> data, const CameraFormat& format,
                      std::vector<std::uint8_t>& out, bool& size_mismatch, JDIMENSION& got_width,
                      JDIMENSION& got_height) {
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  got_width = info.image_width;
  got_height = info.image_height;
  if (info.image_width != format.width || info.image_height != format.height) {
    size_mismatch = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  info.scale_num = info.scale_denom = 1;
  jpeg_start_decompress(&info);
  if (info.output_width != format.width || info.output_height != format.height ||
      info.output_components != 4) {
    size_mismatch = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(format.width) * 4;
  out.resize(row_bytes * format.height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.data() + static_cast<std::size_t>(info.output_scanline) * row_bytes;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

base::Result<void> decode_mjpeg(const CameraFormat& format, std::span<const std::uint8_t> data,
                                std::vector<std::uint8_t>& out) {
  if (data.size() > std::numeric_limits<unsigned long>::max())
    return base::make_error("MJPEG frame too large");
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof info);
  JpegErrors errors;
  std::memset(&errors, 0, sizeof errors);
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_error_exit_to_caller;
  errors.manager.emit_message = jpeg_keep_quiet;
  bool size_mismatch = false;
  JDIMENSION got_width = 0;
  JDIMENSION got_height = 0;
  if (decode_jpeg_rows(info, errors, data, format, out, size_mismatch, got_width, got_height))
    return {};
  if (size_mismatch)
    return base::make_error(fmt::format("MJPEG frame is {}x{}, the camera is set to {}x{}",
                                        got_width, got_height, format.width, format.height));
  return base::make_error(fmt::format("MJPEG: {}", errors.message));
}

}  // namespace

base::Result<std::size_t> camera_frame_min_size(const CameraFormat& format) {
  if (format.width == 0 || format.height == 0 || format.width > kMaxCameraSide ||
      format.height > kMaxCameraSide)
    return base::make_error(
        fmt::format("unsupported frame size {}x{}", format.width, format.height));
  if (format.fourcc == kFourccMjpeg) return 0;
  if (format.fourcc != kFourccYuyv && format.fourcc != kFourccNv12 && format.fourcc != kFourccRgb3)
    return base::make_error(fmt::format("unsupported frame format {}", fourcc_text(format.fourcc)));
  auto pitch = pitch_of(format);
  if (!pitch) return std::unexpected(pitch.error());
  const std::size_t h = format.height;
  std::size_t needed = static_cast<std::size_t>(*pitch) * h;
  if (format.fourcc == kFourccNv12) {
    // Each chroma row holds a U, V pair for every two pixels, a whole pair for the last pixel of
    // an odd width: with a pitch of just the width, the last row ends a byte past that pitch.
    const std::size_t chroma_row = (std::size_t{format.width} + 1) / 2 * 2;
    needed += static_cast<std::size_t>(*pitch) * ((h + 1) / 2);
    if (chroma_row > *pitch) needed += chroma_row - *pitch;
  }
  return needed;
}

base::Result<void> camera_frame_to_rgba(const CameraFormat& format,
                                        std::span<const std::uint8_t> data,
                                        std::vector<std::uint8_t>& out) {
  auto needed = camera_frame_min_size(format);
  if (!needed) return std::unexpected(needed.error());
  if (format.fourcc == kFourccMjpeg) return decode_mjpeg(format, data, out);
  if (data.size() < *needed)
    return base::make_error(fmt::format("{} frame of {} bytes, {}x{} needs {}",
                                        fourcc_text(format.fourcc), data.size(), format.width,
                                        format.height, *needed));
  const int pitch = static_cast<int>(*pitch_of(format));
  const int w = static_cast<int>(format.width);
  const int h = static_cast<int>(format.height);
  const int dst_stride = w * 4;
  out.resize(static_cast<std::size_t>(dst_stride) * format.height);
  switch (format.fourcc) {
    case kFourccYuyv: {
      // libyuv's ARGB is B, G, R, A in memory; its ABGR is R, G, B, A.
      if (auto r = yuv_status(libyuv::YUY2ToARGB(data.data(), pitch, out.data(), dst_stride, w, h),
                              "YUY2ToARGB");
          !r)
        return r;
      return yuv_status(libyuv::ARGBToABGR(out.data(), dst_stride, out.data(), dst_stride, w, h),
                        "ARGBToABGR");
    }
    case kFourccNv12: {
      const std::uint8_t* uv = data.data() + static_cast<std::size_t>(pitch) * format.height;
      return yuv_status(
          libyuv::NV12ToABGR(data.data(), pitch, uv, pitch, out.data(), dst_stride, w, h),
          "NV12ToABGR");
    }
    case kFourccRgb3:
      // libyuv's RAW is R, G, B in memory, and RAWToARGB gives B, G, R, A: swap back after.
      if (auto r = yuv_status(libyuv::RAWToARGB(data.data(), pitch, out.data(), dst_stride, w, h),
                              "RAWToARGB");
          !r)
        return r;
      return yuv_status(libyuv::ARGBToABGR(out.data(), dst_stride, out.data(), dst_stride, w, h),
                        "ARGBToABGR");
    default:
      break;
  }
  return base::make_error(fmt::format("unsupported frame format {}", fourcc_text(format.fourcc)));
}

}  // namespace pixora::common

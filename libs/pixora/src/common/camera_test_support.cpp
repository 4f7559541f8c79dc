#include "libs/pixora/src/common/camera_test_support.h"

#include <jpeglib.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pixora::common::testing {

std::vector<std::uint8_t> camera_reference_rgba(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t seed) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(40 + (x * 160) / std::max(width, 1u) + seed * 7);
      p[1] = static_cast<std::uint8_t>(40 + (y * 160) / std::max(height, 1u));
      p[2] = static_cast<std::uint8_t>(200 - ((x + y) * 120) / std::max(width + height, 1u));
      p[3] = 255;
    }
  }
  return rgba;
}

namespace {

std::vector<std::uint8_t> encode_jpeg(std::uint32_t width, std::uint32_t height,
                                      const std::vector<std::uint8_t>& rgba) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &memory, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<std::uint8_t*>(rgba.data()) + std::size_t{info.next_scanline} * width * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> out(memory, memory + size);
  jpeg_destroy_compress(&info);
  std::free(memory);
  return out;
}

}  // namespace

std::vector<std::uint8_t> camera_frame_bytes(const CameraFormat& format,
                                             const std::vector<std::uint8_t>& rgba) {
  const int w = static_cast<int>(format.width);
  const int h = static_cast<int>(format.height);
  if (format.fourcc == kFourccMjpeg) return encode_jpeg(format.width, format.height, rgba);
  // libyuv's ARGB is B, G, R, A in memory.
  std::vector<std::uint8_t> bgra(rgba.size());
  libyuv::ARGBToABGR(rgba.data(), w * 4, bgra.data(), w * 4, w, h);
  const std::size_t min_size = *camera_frame_min_size(format);
  std::vector<std::uint8_t> out(min_size, 0x5A);
  const std::uint32_t packed = format.fourcc == kFourccYuyv   ? (format.width + 1) / 2 * 4
                               : format.fourcc == kFourccNv12 ? format.width
                                                              : format.width * 3;
  const int pitch = static_cast<int>(format.bytes_per_line ? format.bytes_per_line : packed);
  switch (format.fourcc) {
    case kFourccYuyv:
      libyuv::ARGBToYUY2(bgra.data(), w * 4, out.data(), pitch, w, h);
      break;
    case kFourccNv12:
      libyuv::ARGBToNV12(bgra.data(), w * 4, out.data(), pitch,
                         out.data() + static_cast<std::size_t>(pitch) * format.height, pitch, w, h);
      break;
    case kFourccRgb3:
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c)
            out[static_cast<std::size_t>(y) * pitch + x * 3 + c] =
                rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c];
      break;
    default:
      throw std::invalid_argument("no test frames of this format");
  }
  return out;
}

PictureDifference picture_difference(const std::vector<std::uint8_t>& a,
                                     const std::vector<std::uint8_t>& b) {
  PictureDifference out;
  if (a.size() != b.size() || a.empty()) return {255, 255};
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    out.largest = std::max(out.largest, d);
    sum += d;
  }
  out.mean = sum / static_cast<double>(a.size());
  return out;
}

}  // namespace pixora::common::testing

/*
 * Turns one packed picture into the planes of a layout, or into RGBA, by picking the libyuv calls
 * for the pair of formats. convert_to_yuv checks the frame first, then layout_size works out the
 * buffer length and checks that the planes lie inside it, and only then is `dst` sized and are raw
 * pointers handed to libyuv, which is told strides and dimensions but no buffer lengths. A
 * non-zero libyuv status becomes an error value through checked(). Nothing is kept between calls
 * except what stays in the caller's buffers.
 */
#include "libs/pixora/src/common/convert.h"

#include <fmt/format.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <limits>

namespace pixora::common {
namespace {

// Rounds up to a multiple of 64: 1080 gives 1088, while 1920 and 0 stay as they are.
std::size_t align64(std::size_t n) { return (n + 63) / 64 * 64; }

base::Error unsupported(Pixfmt from, Pixfmt to) {
  return base::Error(
      fmt::format("unsupported pixfmt conversion: {} -> {}", pixfmt_name(from), pixfmt_name(to)));
}

base::Result<void> checked(int status, std::string_view site) {
  if (status == 0) return {};
  return std::unexpected(failed_call(status, site).error());
}

// libyuv takes widths, heights and strides as int, and reads a negative height as a picture to be
// flipped, so sizes are checked with this before they are cast.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

// The buffer size of the layout's format, or an error when the layout cannot hold a frame of
// `width` x `height` in it.
base::Result<std::size_t> layout_size(const YuvLayout& layout, std::size_t width,
                                      std::size_t height) {
  // I420 needs only two strides because its V plane shares the stride of U; a third one may be
  // given but is not read.
  const std::size_t planes = layout.pixfmt == Pixfmt::kI444 ? 3 : 2;
  if (layout.stride.size() < planes)
    return base::make_error(fmt::format("yuv layout of {} has {} strides, {} needed",
                                        pixfmt_name(layout.pixfmt), layout.stride.size(), planes));
  const auto& s = layout.stride;
  std::size_t size = 0;
  switch (layout.pixfmt) {
    case Pixfmt::kI420:
      // Twice the luma area, more than the one and a half times that the planes fill: 1920x1080
      // gives 4,147,200 bytes, of which tight planes use 3,110,400.
      size = layout.h * s[0] * 2;
      break;
    case Pixfmt::kNV12:
      // Half the UV stride is aligned on its own: 1920x1080 with strides of 1920 gives 1088 *
      // (1920 + 960) = 3,133,440 bytes.
      size = align64(layout.h) * (align64(s[0]) + align64(s[1] / 2));
      break;
    // Only I444 gets here, since convert_to_yuv refuses other targets before it asks for a size.
    default:
      size = align64(layout.h) * (align64(s[0]) + align64(s[1]) + align64(s[2]));
      break;
  }
  // Every plane's last row must end inside the buffer, whatever the layout claims.
  const bool full_chroma = layout.pixfmt == Pixfmt::kI444;
  // Halved chroma rounds up, so an odd last row or column still has its sample. A width of 1365
  // takes 683 bytes a row in I420 and 1366 in NV12, where each sample is a U and V pair.
  const std::size_t chroma_rows = full_chroma ? height : (height + 1) / 2;
  const std::size_t chroma_width =
      full_chroma ? width
                  : (layout.pixfmt == Pixfmt::kNV12 ? (width + 1) / 2 * 2 : (width + 1) / 2);
  auto plane_fits = [&](std::size_t offset, std::size_t stride, std::size_t rows,
                        std::size_t row_bytes) {
    // Without this, `rows - 1` would wrap around for zero rows.
    if (rows == 0 || row_bytes == 0) return true;
    if (stride < row_bytes || !fits_int(stride)) return false;
    // The last row needs only its pixels, not a full stride. The offset is compared first, because
    // `size - offset` is unsigned and would wrap for an offset beyond the buffer.
    return offset <= size && (rows - 1) * stride + row_bytes <= size - offset;
  };
  bool fits =
      plane_fits(0, s[0], height, width) && plane_fits(layout.u, s[1], chroma_rows, chroma_width);
  if (layout.pixfmt != Pixfmt::kNV12) {
    const std::size_t v_stride = layout.pixfmt == Pixfmt::kI444 ? s[2] : s[1];
    fits = fits && plane_fits(layout.v, v_stride, chroma_rows, chroma_width);
  }
  if (!fits)
    return base::make_error(
        fmt::format("yuv layout of {} does not fit its buffer of {} bytes for {}x{}",
                    pixfmt_name(layout.pixfmt), size, width, height));
  return size;
}

}  // namespace

// Every check comes before the first resize, so a refused frame or layout leaves `dst` and
// `scratch` as they were. After a failed libyuv call their contents may have changed.
base::Result<void> convert_to_yuv(const Frame& frame, const YuvLayout& layout,
                                  std::vector<std::uint8_t>& dst,
                                  std::vector<std::uint8_t>& scratch) {
  if (frame.width > layout.w || frame.height > layout.h)
    return base::make_error(fmt::format("src rect > dst rect: ({}, {}) > ({},{})", frame.width,
                                        frame.height, layout.w, layout.h));
  const Pixfmt src = frame.pixfmt;
  const Pixfmt dst_fmt = layout.pixfmt;
  const bool packed = src == Pixfmt::kBGRA || src == Pixfmt::kRGBA || src == Pixfmt::kRGB565LE;
  const bool planar_target =
      dst_fmt == Pixfmt::kI420 || dst_fmt == Pixfmt::kNV12 || dst_fmt == Pixfmt::kI444;
  if (!packed || !planar_target) return std::unexpected(unsupported(src, dst_fmt));
  if (frame.stride.empty()) return base::make_error("frame without a stride");
  // Nothing to convert; the buffer such a layout sizes may be empty, with no plane to point into.
  if (frame.width == 0 || frame.height == 0)
    return base::make_error(fmt::format("frame of {}x{} has no pixels", frame.width, frame.height));
  // The accepted sources have a single plane, so one pixel size and stride[0] describe the whole
  // frame.
  const std::size_t bpp = src == Pixfmt::kRGB565LE ? 2 : 4;
  const std::size_t stride = frame.stride[0];
  if (stride < frame.width * bpp)
    return base::make_error(
        fmt::format("src_stride too small: {} < {}", stride, frame.width * bpp));
  // The last row must be there with its padding too: 10 rows of stride 40 need 400 bytes even if
  // the picture is narrower.
  if (frame.data.size() < stride * frame.height)
    return base::make_error(
        fmt::format("wrong src len, {} < {} * {}", frame.data.size(), stride, frame.height));
  // The width times 4 is checked as well, because it becomes the stride of the widened copy in
  // `scratch`; for RGB565 the source stride may be only half of that.
  if (!fits_int(stride) || !fits_int(frame.width) || !fits_int(frame.height) ||
      !fits_int(frame.width * 4))
    return base::make_error(fmt::format("frame of {}x{} too large", frame.width, frame.height));
  auto size = layout_size(layout, frame.width, frame.height);
  if (!size) return std::unexpected(size.error());
  // Resizing to the same length neither moves nor clears the buffer, so bytes outside the frame's
  // area keep what an earlier call left there.
  dst.resize(*size);

  const int w = static_cast<int>(frame.width);
  const int h = static_cast<int>(frame.height);
  const int src_stride = static_cast<int>(stride);
  const std::uint8_t* src_data = frame.data.data();
  std::uint8_t* y = dst.data();
  std::uint8_t* u = dst.data() + layout.u;
  // NV12 has no third plane: its layout's v offset is not checked and points nowhere.
  std::uint8_t* v = dst_fmt == Pixfmt::kNV12 ? nullptr : dst.data() + layout.v;
  const int sy = static_cast<int>(layout.stride[0]);
  const int su = static_cast<int>(layout.stride[1]);
  // The same choice of V stride as in layout_size; the two must agree, or the plane written would
  // not be the plane checked.
  const int sv = static_cast<int>(dst_fmt == Pixfmt::kI444 ? layout.stride[2] : layout.stride[1]);

  // RGB565 has no direct road to NV12 and I444, RGBA none to I444: widen to BGRA first.
  if (src == Pixfmt::kRGB565LE && dst_fmt != Pixfmt::kI420) {
    // The widened rows are packed without padding: a 96 pixel row of RGB565 with stride 200
    // becomes 384 bytes.
    const std::size_t argb_stride = frame.width * 4;
    scratch.resize(argb_stride * frame.height);
    auto step = checked(libyuv::RGB565ToARGB(src_data, src_stride, scratch.data(),
                                             static_cast<int>(argb_stride), w, h),
                        kConvertStepSite);
    if (!step) return step;
    const int as = static_cast<int>(argb_stride);
    if (dst_fmt == Pixfmt::kNV12)
      return checked(libyuv::ARGBToNV12(scratch.data(), as, y, sy, u, su, w, h), kConvertSite);
    return checked(libyuv::ARGBToI444(scratch.data(), as, y, sy, u, su, v, sv, w, h), kConvertSite);
  }
  if (src == Pixfmt::kRGBA && dst_fmt == Pixfmt::kI444) {
    // The copy keeps the source's stride, padding included, so the source's length is enough for
    // it.
    scratch.resize(frame.data.size());
    // ARGBToABGR swaps the first and third byte of each pixel, so the same call turns RGBA into
    // BGRA as well as the reverse.
    auto step = checked(libyuv::ARGBToABGR(src_data, src_stride, scratch.data(), src_stride, w, h),
                        kConvertStepSite);
    if (!step) return step;
    return checked(libyuv::ARGBToI444(scratch.data(), src_stride, y, sy, u, su, v, sv, w, h),
                   kConvertSite);
  }
  int status = 0;
  switch (src) {
    // libyuv names formats by the little-endian word, so its ARGB is B, G, R, A in memory (kBGRA
    // here) and its ABGR is R, G, B, A (kRGBA).
    case Pixfmt::kBGRA:
      status = dst_fmt == Pixfmt::kI420
                   ? libyuv::ARGBToI420(src_data, src_stride, y, sy, u, su, v, sv, w, h)
               : dst_fmt == Pixfmt::kNV12
                   ? libyuv::ARGBToNV12(src_data, src_stride, y, sy, u, su, w, h)
                   : libyuv::ARGBToI444(src_data, src_stride, y, sy, u, su, v, sv, w, h);
      break;
    case Pixfmt::kRGBA:
      // I444 was handled above, so whatever is not I420 here is NV12.
      status = dst_fmt == Pixfmt::kI420
                   ? libyuv::ABGRToI420(src_data, src_stride, y, sy, u, su, v, sv, w, h)
                   : libyuv::ABGRToNV12(src_data, src_stride, y, sy, u, su, w, h);
      break;
    default:  // RGB565LE to I420
      status = libyuv::RGB565ToI420(src_data, src_stride, y, sy, u, su, v, sv, w, h);
      break;
  }
  return checked(status, kConvertSite);
}

base::Result<void> convert_frame(const Frame& frame, std::vector<std::uint8_t>& out) {
  if (frame.pixfmt == Pixfmt::kRGBA) {
    // Copies the data whole, padding included, without looking at stride or size. Earlier contents
    // of `out` stay in front, so a caller that reuses the buffer clears it first.
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    return {};
  }
  if (frame.pixfmt != Pixfmt::kBGRA)
    return std::unexpected(unsupported(frame.pixfmt, Pixfmt::kRGBA));
  if (frame.stride.empty()) return base::make_error("frame without a stride");
  const std::size_t stride = frame.stride[0];
  if (stride < frame.width * 4 || frame.data.size() < stride * frame.height || !fits_int(stride) ||
      !fits_int(frame.width) || !fits_int(frame.height))
    return base::make_error(
        fmt::format("wrong src len, {} < {} * {}", frame.data.size(), stride, frame.height));
  // Unlike the RGBA branch, this one writes from the start of `out` and replaces the rows there.
  out.resize(frame.data.size());
  const int s = static_cast<int>(stride);
  return checked(libyuv::ARGBToABGR(frame.data.data(), s, out.data(), s,
                                    static_cast<int>(frame.width), static_cast<int>(frame.height)),
                 kConvertFrameSite);
}

}  // namespace pixora::common

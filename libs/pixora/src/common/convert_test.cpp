/*
 * Checks the conversions against direct libyuv calls on the same bytes, then the buffer sizes, the
 * refusals with their exact texts, and the RGBA path. The helpers build a source frame and a
 * matching plane layout, which the tests pass on as they are or bend in one place to provoke a
 * refusal. Output buffers are often shared by consecutive calls within a test, so what an earlier
 * call left in them matters, and in places is the very thing checked.
 */
#include "libs/pixora/src/common/convert.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <functional>
#include <random>

namespace pixora::common {
namespace {

// The seed fixes the sequence, so a failing comparison shows the same bytes on each run.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// One stride is enough for the packed formats. The planar I420 frame in the refusal test gets by
// with it too, since its format is rejected before the stride is read.
Frame frame_of(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
               std::size_t stride, Pixfmt pixfmt) {
  return Frame{{stride}, data, width, height, pixfmt};
}

// A layout as the encoders give them: planes one after the other, chroma strides of the format.
YuvLayout layout_for(Pixfmt pixfmt, std::size_t w, std::size_t h) {
  // Chroma is halved rounding down, so width and height have to be even to satisfy the rounding up
  // in the code under test. For 16x16 I420, U starts at 256 and V at 320, and the planes end at
  // 384 in a buffer of 512 bytes. Any format other than I444 and NV12 takes the I420 branch, which
  // also serves the unsupported RGBA target below.
  YuvLayout layout;
  layout.pixfmt = pixfmt;
  layout.w = w;
  layout.h = h;
  if (pixfmt == Pixfmt::kI444) {
    layout.stride = {w, w, w};
    layout.u = w * h;
    layout.v = 2 * w * h;
  } else if (pixfmt == Pixfmt::kNV12) {
    layout.stride = {w, w};
    layout.u = w * h;
  } else {
    layout.stride = {w, w / 2, w / 2};
    layout.u = w * h;
    layout.v = w * h + (w / 2) * (h / 2);
  }
  return layout;
}

// Every pair: our buffer equals what the bare libyuv road gives for the same bytes and planes.
TEST(ConvertTest, EveryPairMatchesTheBareLibyuvCalls) {
  // 96 and 54 are not multiples of 64, so the aligned NV12 and I444 buffers come out larger than
  // their planes and the comparison covers unused bytes as well.
  constexpr std::size_t kW = 96, kH = 54;
  using Bare = std::function<void(const std::uint8_t*, int, std::uint8_t*, const YuvLayout&)>;
  struct Case {
    Pixfmt from, to;
    Bare bare;
  };
  // The third stride reads 0 for NV12, whose layout has only two; its lambdas use neither that nor
  // the V pointer.
  auto planes = [](std::uint8_t* d, const YuvLayout& l) {
    return std::tuple{d,       static_cast<int>(l.stride[0]),
                      d + l.u, static_cast<int>(l.stride[1]),
                      d + l.v, static_cast<int>(l.stride.size() > 2 ? l.stride[2] : 0)};
  };
  const int w = kW, h = kH;
  // Three sources by three targets. Each lambda spells out the expected calls by hand, so a
  // changed route in convert_to_yuv shows up as different bytes.
  const Case cases[] = {
      {Pixfmt::kBGRA, Pixfmt::kI420,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         // V is given the stride of U, as convert_to_yuv does for I420.
         libyuv::ARGBToI420(s, ss, y, sy, u, su, v, su, w, h);
       }},
      {Pixfmt::kBGRA, Pixfmt::kNV12,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         libyuv::ARGBToNV12(s, ss, y, sy, u, su, w, h);
       }},
      {Pixfmt::kBGRA, Pixfmt::kI444,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         libyuv::ARGBToI444(s, ss, y, sy, u, su, v, sv, w, h);
       }},
      {Pixfmt::kRGBA, Pixfmt::kI420,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         libyuv::ABGRToI420(s, ss, y, sy, u, su, v, su, w, h);
       }},
      {Pixfmt::kRGBA, Pixfmt::kNV12,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         libyuv::ABGRToNV12(s, ss, y, sy, u, su, w, h);
       }},
      {Pixfmt::kRGBA, Pixfmt::kI444,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         // This pair and the last two need an intermediate BGRA picture, the counterpart of
         // `scratch`.
         std::vector<std::uint8_t> argb(static_cast<std::size_t>(ss) * h);
         libyuv::ARGBToABGR(s, ss, argb.data(), ss, w, h);
         libyuv::ARGBToI444(argb.data(), ss, y, sy, u, su, v, sv, w, h);
       }},
      {Pixfmt::kRGB565LE, Pixfmt::kI420,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         libyuv::RGB565ToI420(s, ss, y, sy, u, su, v, su, w, h);
       }},
      {Pixfmt::kRGB565LE, Pixfmt::kNV12,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         std::vector<std::uint8_t> argb(kW * 4 * kH);
         libyuv::RGB565ToARGB(s, ss, argb.data(), w * 4, w, h);
         libyuv::ARGBToNV12(argb.data(), w * 4, y, sy, u, su, w, h);
       }},
      {Pixfmt::kRGB565LE, Pixfmt::kI444,
       [&](auto* s, int ss, auto* d, auto& l) {
         auto [y, sy, u, su, v, sv] = planes(d, l);
         std::vector<std::uint8_t> argb(kW * 4 * kH);
         libyuv::RGB565ToARGB(s, ss, argb.data(), w * 4, w, h);
         libyuv::ARGBToI444(argb.data(), w * 4, y, sy, u, su, v, sv, w, h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pixfmt_name(c.from)) + " -> " + std::string(pixfmt_name(c.to)));
    const std::size_t bpp = c.from == Pixfmt::kRGB565LE ? 2 : 4;
    const std::size_t stride = kW * bpp + 8;  // a padded row: the stride, not the width, steps
    auto source = random_bytes(stride * kH, static_cast<unsigned>(c.to) * 7 + bpp);
    const YuvLayout layout = layout_for(c.to, kW, kH);
    // Fresh buffers for each pair, so the first resize fills `dst` with zeros and nothing is left
    // over from the pair before.
    std::vector<std::uint8_t> dst, scratch;
    auto done = convert_to_yuv(frame_of(source, kW, kH, stride, c.from), layout, dst, scratch);
    ASSERT_TRUE(done) << done.error().message();
    // Starts as zeros too, so comparing the whole buffers also catches a write outside the planes.
    std::vector<std::uint8_t> want(dst.size());
    c.bare(source.data(), static_cast<int>(stride), want.data(), layout);
    EXPECT_EQ(dst, want);
  }
}

TEST(ConvertTest, DestinationSizesAndTheFrameAreaOnly) {
  // 1080p into I420: h x stride[0] x 2.
  std::vector<std::uint8_t> bgra(7680 * 1080, 0x40);
  // U follows 1920 * 1080 luma bytes, and V comes a quarter of that later, after 960 * 540 bytes
  // of U.
  YuvLayout i420{Pixfmt::kI420, 1920, 1080, {1920, 960, 960}, 1920 * 1080, 1920 * 1080 * 5 / 4};
  std::vector<std::uint8_t> dst, scratch;
  ASSERT_TRUE(convert_to_yuv(frame_of(bgra, 1920, 1080, 7680, Pixfmt::kBGRA), i420, dst, scratch));
  EXPECT_EQ(dst.size(), 4'147'200u);
  // The same buffer again: no new size, reused.
  const auto* before = dst.data();
  // An equal size means no reallocation, so the pointer taken before must still hold.
  ASSERT_TRUE(convert_to_yuv(frame_of(bgra, 1920, 1080, 7680, Pixfmt::kBGRA), i420, dst, scratch));
  EXPECT_EQ(dst.data(), before);

  // NV12 and I444 sizes follow the 64-aligned formulas.
  YuvLayout nv12{Pixfmt::kNV12, 1920, 1080, {1920, 1920}, 1920 * 1088, 0};
  ASSERT_TRUE(convert_to_yuv(frame_of(bgra, 1920, 1080, 7680, Pixfmt::kBGRA), nv12, dst, scratch));
  // The height is aligned from 1080 to 1088; 1920 and 960 are multiples of 64 already.
  EXPECT_EQ(dst.size(), 1088u * (1920 + 960));
  YuvLayout i444{Pixfmt::kI444, 1920, 1080, {1920, 1920, 1920}, 1920 * 1088, 2 * 1920 * 1088};
  ASSERT_TRUE(convert_to_yuv(frame_of(bgra, 1920, 1080, 7680, Pixfmt::kBGRA), i444, dst, scratch));
  EXPECT_EQ(dst.size(), 1088u * 1920 * 3);

  // A smaller frame into a larger layout converts its own area; the rest keeps its bytes.
  std::vector<std::uint8_t> small(1366 * 4 * 768, 0xFF);
  // The layout is ten pixels wider than the frame, which leaves columns 1366 to 1375 of each luma
  // row unwritten.
  YuvLayout wide = layout_for(Pixfmt::kI420, 1376, 768);
  // Marks the whole buffer. The next conversion needs fewer bytes than the I444 one before it, so
  // the vector only shrinks and the marks survive wherever libyuv does not write.
  dst.assign(dst.size(), 0xAB);
  ASSERT_TRUE(
      convert_to_yuv(frame_of(small, 1366, 768, 1366 * 4, Pixfmt::kBGRA), wide, dst, scratch));
  EXPECT_EQ(dst.size(), 768u * 1376 * 2);
  EXPECT_EQ(dst[1366], 0xAB);  // right of the frame in row 0
  // White has a luma of 235 (0xEB) in BT.601 limited range, so a converted pixel cannot be
  // mistaken for the mark.
  EXPECT_NE(dst[0], 0xAB);
}

// Each case passes the checks that come before the one it is meant to hit, so the order of the
// checks in convert_to_yuv is part of what the texts pin down.
TEST(ConvertTest, RefusedInputsGiveTheirTexts) {
  std::vector<std::uint8_t> data(7680 * 1080);
  std::vector<std::uint8_t> dst, scratch;
  struct Case {
    Frame frame;
    YuvLayout layout;
    std::string text;
  };
  // The numbers sit right at the limits or well past them: 7676 is one pixel short of a 1920 pixel
  // row, and 100 bytes are far from the 400 that ten rows of 40 need. The frames without pixels
  // have a sufficient stride and length, so only the empty size is left to refuse.
  const Case cases[] = {
      {frame_of(data, 1920, 1080, 7680, Pixfmt::kBGRA), layout_for(Pixfmt::kI420, 1280, 720),
       "src rect > dst rect: (1920, 1080) > (1280,720)"},
      {frame_of(data, 1920, 1080, 7676, Pixfmt::kBGRA), layout_for(Pixfmt::kI420, 1920, 1080),
       "src_stride too small: 7676 < 7680"},
      {frame_of(std::span(data).first(100), 10, 10, 40, Pixfmt::kRGBA),
       layout_for(Pixfmt::kI420, 16, 16), "wrong src len, 100 < 40 * 10"},
      {frame_of(data, 16, 16, 64, Pixfmt::kI420), layout_for(Pixfmt::kI444, 16, 16),
       "unsupported pixfmt conversion: I420 -> I444"},
      {frame_of(data, 16, 16, 64, Pixfmt::kBGRA), layout_for(Pixfmt::kRGBA, 16, 16),
       "unsupported pixfmt conversion: BGRA -> RGBA"},
      {frame_of(data, 16, 0, 64, Pixfmt::kBGRA), layout_for(Pixfmt::kI420, 16, 0),
       "frame of 16x0 has no pixels"},
      {frame_of(data, 0, 16, 64, Pixfmt::kRGB565LE), layout_for(Pixfmt::kNV12, 16, 16),
       "frame of 0x16 has no pixels"},
  };
  for (const Case& c : cases) {
    auto done = convert_to_yuv(c.frame, c.layout, dst, scratch);
    ASSERT_FALSE(done) << c.text;
    EXPECT_EQ(done.error().message(), c.text);
  }

  // Layouts whose planes leave the buffer are refused, never written past.
  YuvLayout short_strides = layout_for(Pixfmt::kI444, 16, 16);
  // Two strides are left where I444 needs three.
  short_strides.stride.pop_back();
  YuvLayout far_v = layout_for(Pixfmt::kI420, 16, 16);
  // An offset of 1,048,576 lies far beyond the 512 bytes of this layout's buffer.
  far_v.v = 1 << 20;
  YuvLayout narrow = layout_for(Pixfmt::kI420, 16, 16);
  // A luma row of 16 bytes cannot fit a stride of 8.
  narrow.stride[0] = 8;
  for (const YuvLayout& bad : {short_strides, far_v, narrow}) {
    auto done = convert_to_yuv(frame_of(data, 16, 16, 64, Pixfmt::kBGRA), bad, dst, scratch);
    EXPECT_FALSE(done);
  }
  // NV12 has two planes: whatever its layout says of a third is not looked at.
  YuvLayout nv12_far_v = layout_for(Pixfmt::kNV12, 16, 16);
  // The same kind of offset that refuses I420 above must not matter here.
  nv12_far_v.v = std::size_t{1} << 40;
  EXPECT_TRUE(convert_to_yuv(frame_of(data, 16, 16, 64, Pixfmt::kBGRA), nv12_far_v, dst, scratch));
}

TEST(ConvertTest, ConvertFrameToRgba) {
  const std::vector<std::uint8_t> pixel{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(convert_frame(frame_of(pixel, 2, 1, 8, Pixfmt::kBGRA), out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
  // Needed because RGBA is appended: without it `out` would hold 16 bytes, the first result
  // followed by the second.
  out.clear();
  ASSERT_TRUE(convert_frame(frame_of(pixel, 2, 1, 8, Pixfmt::kRGBA), out));
  EXPECT_EQ(out, pixel);

  // 30 rows of 160 pixel bytes and 16 bytes of padding, 5280 bytes in all, which is exactly the
  // stride of 176 times 30.
  auto source = random_bytes(40 * 4 * 30 + 30 * 16, 5);
  const std::size_t stride = 40 * 4 + 16;
  std::vector<std::uint8_t> want(source.size());
  libyuv::ARGBToABGR(source.data(), stride, want.data(), stride, 40, 30);
  out.clear();
  ASSERT_TRUE(convert_frame(frame_of(source, 40, 30, stride, Pixfmt::kBGRA), out));
  // Compares only the 160 pixel bytes of each row, because the padding is not part of the picture.
  for (std::size_t row = 0; row < 30; ++row)
    ASSERT_TRUE(std::equal(out.begin() + row * stride, out.begin() + row * stride + 160,
                           want.begin() + row * stride));

  // The format is refused before stride or length are looked at.
  auto refused = convert_frame(frame_of(pixel, 2, 2, 4, Pixfmt::kRGB565LE), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported pixfmt conversion: RGB565LE -> RGBA");
  EXPECT_FALSE(convert_frame(frame_of(pixel, 2, 2, 8, Pixfmt::kBGRA), out));  // 8 bytes, not 16
}

// Fixes the text that checked() passes on when libyuv fails: the status first, then the call site.
// The site strings are plain constants, so moving code does not change them.
TEST(ConvertTest, FailedCallTextNamesTheSite) {
  EXPECT_EQ(failed_call(-1, kConvertSite).text,
            "errcode=-1 pixora::common::convert:libs/pixora/src/common/convert:108:21");
  EXPECT_EQ(failed_call(-1, kConvertFrameSite).text,
            "errcode=-1 pixora::common::convert:libs/pixora/src/common/convert:222:13");
}

}  // namespace
}  // namespace pixora::common

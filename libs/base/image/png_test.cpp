// unit
#include "libs/base/image/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace base::image {
namespace {

// Decodes `png` into `format` pixels; empty when libpng refuses it.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& png, png_uint_32 format,
                                 png_uint_32& width, png_uint_32& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = format;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return out;
}

TEST(EncodePng, RgbaAndGreyPicturesDecodeToTheSamePixels) {
  for (auto [kind, channels, format] :
       {std::tuple{PngPixels::kRgba, 4u, png_uint_32{PNG_FORMAT_RGBA}},
        std::tuple{PngPixels::kGrey, 1u, png_uint_32{PNG_FORMAT_GRAY}}}) {
    SCOPED_TRACE(channels);
    const std::size_t w = 5, h = 3;  // odd sizes: rows are packed, no padding
    std::vector<std::uint8_t> pixels(w * h * channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37);
    auto png = encode_png(pixels, w, h, kind);
    ASSERT_TRUE(png) << png.error().message();
    png_uint_32 dw = 0, dh = 0;
    EXPECT_EQ(decode(*png, format, dw, dh), pixels);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
  }
}

TEST(EncodePng, SizesThatDoNotFitTheBytesAreRefusedWithoutReadingPastThem) {
  const std::vector<std::uint8_t> bytes(15);
  const std::vector<std::tuple<std::size_t, std::size_t, PngPixels, std::string>> cases = {
      {0, 0, PngPixels::kRgba, "invalid image size 0x0"},
      {4, 0, PngPixels::kRgba, "invalid image size 4x0"},
      {2, 2, PngPixels::kRgba, "15 bytes for a 2x2 image"},
      {4, 4, PngPixels::kGrey, "15 bytes for a 4x4 image"},
      {std::size_t{1} << 40, 1, PngPixels::kGrey, "invalid image size 1099511627776x1"},
  };
  for (const auto& [w, h, kind, text] : cases) {
    auto png = encode_png(bytes, w, h, kind);
    ASSERT_FALSE(png) << w << "x" << h;
    EXPECT_EQ(png.error().message(), text);
  }
  // Bytes beyond the picture are left out.
  EXPECT_TRUE(encode_png(bytes, 3, 5, PngPixels::kGrey));
  EXPECT_TRUE(encode_png(bytes, 1, 3, PngPixels::kRgba));
}

// A PNG file of 16-bit opaque RGBA pixels, written by libpng from `values`.
std::vector<std::uint8_t> png16(const std::vector<std::uint16_t>& values, png_uint_32 w,
                                png_uint_32 h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, values.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, values.data(), 0, nullptr);
  out.resize(size);
  return out;
}

TEST(DecodePng, EightAndSixteenBitFilesBecomeEightBitRgba) {
  // 8-bit RGBA and grey files round trip; grey gains equal channels and an opaque alpha.
  std::vector<std::uint8_t> rgba(3 * 2 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 41 + 7);
  auto image = decode_png_rgba(*encode_png(rgba, 3, 2));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->pixels, rgba);
  const std::vector<std::uint8_t> grey = {0, 100, 255};
  image = decode_png_rgba(*encode_png(grey, 3, 1, PngPixels::kGrey));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->pixels,
            (std::vector<std::uint8_t>{0, 0, 0, 255, 100, 100, 100, 255, 255, 255, 255, 255}));
  // 16-bit channels are scaled, not cut: 0x12ff is nearer 0x13 than 0x12.
  image = decode_png_rgba(png16({0x1234, 0x12ff, 0xffff, 0xffff, 0, 0x8080, 0x0101, 0xffff}, 2, 1));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0x12, 0x13, 0xff, 0xff, 0, 0x80, 1, 0xff}));
}

TEST(DecodePng, BrokenOrOversizedFilesAreErrors) {
  std::vector<std::uint8_t> rgba(64 * 64 * 4, 0x5a);
  const auto good = *encode_png(rgba, 64, 64);
  const std::vector<std::uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> flipped = good;
  flipped[40] ^= 0xff;  // inside the first chunk after the header: its checksum fails
  const std::vector<std::tuple<std::vector<std::uint8_t>, std::size_t, std::string>> cases = {
      {{}, 4096, "not a PNG file"},
      {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, 4096, "not a PNG file"},
      {cut, 4096, "invalid PNG file: the file is cut short"},
      {flipped, 4096, "invalid PNG file"},
      {good, 63, "PNG picture of 64x64 pixels"},
  };
  for (const auto& [bytes, side, text] : cases) {
    auto image = decode_png_rgba(bytes, side);
    ASSERT_FALSE(image) << text;
    EXPECT_EQ(image.error().message().substr(0, text.size()), text);
  }
}

}  // namespace
}  // namespace base::image

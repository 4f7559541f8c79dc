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

}  // namespace
}  // namespace base::image

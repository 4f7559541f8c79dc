#include "libs/base/image/png.h"

#include <fmt/format.h>
#include <png.h>

#include <cstring>
#include <limits>
#include <string>

namespace base::image {

base::Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> pixels,
                                                   std::size_t width, std::size_t height,
                                                   PngPixels kind) {
  const std::size_t channels = kind == PngPixels::kRgba ? 4 : 1;
  constexpr std::size_t kLargest = std::numeric_limits<png_int_32>::max() / 4;
  if (width == 0 || height == 0 || width > kLargest || height > kLargest)
    return base::make_error(fmt::format("invalid image size {}x{}", width, height));
  if (pixels.size() / channels / width < height)
    return base::make_error(
        fmt::format("{} bytes for a {}x{} image", pixels.size(), width, height));

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = kind == PngPixels::kRgba ? PNG_FORMAT_RGBA : PNG_FORMAT_GRAY;
  const auto row_stride = static_cast<png_int_32>(width * channels);
  // The simplified API reports its failures in the image record; it never leaves by longjmp
  // into our code or ends the process. The first call measures, the second writes.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), row_stride, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return base::make_error(message);
  }
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), row_stride,
                                 nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return base::make_error(message);
  }
  png.resize(size);
  return png;
}

}  // namespace base::image

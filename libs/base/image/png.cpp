#include "libs/base/image/png.h"

#include <fmt/format.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace base::image {

base::Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> pixels,
                                                   std::size_t width, std::size_t height,
                                                   PngPixels kind) {
  const std::size_t channels = kind == PngPixels::kRgba ? 4 : kind == PngPixels::kRgb ? 3 : 1;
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
  image.format = kind == PngPixels::kRgba  ? PNG_FORMAT_RGBA
                 : kind == PngPixels::kRgb ? PNG_FORMAT_RGB
                                           : PNG_FORMAT_GRAY;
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

namespace {

struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  char message[160] = {};
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->bytes.size() - reader->at < count) png_error(png, "the file is cut short");
  std::memcpy(out, reader->bytes.data() + reader->at, count);
  reader->at += count;
}

// libpng leaves a failed read by longjmp; the text is kept for the error we return.
void on_error(png_structp png, png_const_charp message) {
  auto* reader = static_cast<MemoryReader*>(png_get_error_ptr(png));
  std::snprintf(reader->message, sizeof reader->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

base::Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png, std::size_t max_side) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0)
    return base::make_error("not a PNG file");
  MemoryReader reader{png};
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
  if (!read) return base::make_error("cannot start the PNG decoder");
  png_infop info = png_create_info_struct(read);
  // Declared before the jump point, so that a failed read leaves through the normal return
  // below and the picture's memory is freed as usual.
  RgbaImage image;
  std::vector<png_bytep> rows;
  if (!info || setjmp(png_jmpbuf(read))) {
    png_destroy_read_struct(&read, info ? &info : nullptr, nullptr);
    return base::make_error(fmt::format("invalid PNG file: {}", reader.message));
  }
  png_set_read_fn(read, &reader, read_bytes);
  png_read_info(read, info);
  const png_uint_32 width = png_get_image_width(read, info);
  const png_uint_32 height = png_get_image_height(read, info);
  if (width == 0 || height == 0 || width > max_side || height > max_side) {
    png_destroy_read_struct(&read, &info, nullptr);
    return base::make_error(fmt::format("PNG picture of {}x{} pixels", width, height));
  }
  png_set_scale_16(read);
  png_set_expand(read);
  png_set_gray_to_rgb(read);
  png_set_add_alpha(read, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(read);
  png_read_update_info(read, info);
  if (png_get_rowbytes(read, info) != std::size_t{width} * 4) {
    png_destroy_read_struct(&read, &info, nullptr);
    return base::make_error("PNG picture not convertible to 8-bit RGBA");
  }
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    rows[y] = image.pixels.data() + std::size_t{y} * width * 4;
  png_read_image(read, rows.data());
  png_read_end(read, nullptr);
  png_destroy_read_struct(&read, &info, nullptr);
  return image;
}

}  // namespace base::image

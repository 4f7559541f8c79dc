#include "libs/pixora/src/common/capturer.h"

#include <cstring>

#include "libs/pixora/src/common/x11_capturer.h"

namespace pixora::common {

std::string_view pixfmt_name(Pixfmt pixfmt) {
  switch (pixfmt) {
    case Pixfmt::kBGRA:
      return "BGRA";
    case Pixfmt::kRGBA:
      return "RGBA";
    case Pixfmt::kRGB565LE:
      return "RGB565LE";
    case Pixfmt::kI420:
      return "I420";
    case Pixfmt::kNV12:
      return "NV12";
    case Pixfmt::kI444:
      return "I444";
  }
  return "Unknown";
}

std::size_t pixfmt_bytes_per_pixel(Pixfmt pixfmt) {
  switch (pixfmt) {
    case Pixfmt::kBGRA:
    case Pixfmt::kRGBA:
      return 4;
    case Pixfmt::kI444:
      return 3;
    case Pixfmt::kRGB565LE:
    case Pixfmt::kI420:
    case Pixfmt::kNV12:
      return 2;
  }
  return 4;
}

base::Error would_block_error() { return base::Error("would block", base::ErrorKind::kWouldBlock); }

bool is_would_block(const base::Error& error) {
  return error.kind() == base::ErrorKind::kWouldBlock;
}

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string display_name(const Display& display) {
  if (const auto* x11 = std::get_if<X11Display>(&display)) return x11->name;
  return {};
}

std::pair<std::int32_t, std::int32_t> display_origin(const Display& display) {
  return std::visit(Overload{[](const X11Display& d) {
                               return std::pair<std::int32_t, std::int32_t>{d.x, d.y};
                             },
                             [](const std::shared_ptr<const WaylandCapturable>& c) {
                               return std::pair{c->x(), c->y()};
                             }},
                    display);
}

std::uint32_t display_width(const Display& display) {
  return std::visit(
      Overload{[](const X11Display& d) -> std::uint32_t { return d.width; },
               [](const std::shared_ptr<const WaylandCapturable>& c) { return c->width(); }},
      display);
}

std::uint32_t display_height(const Display& display) {
  return std::visit(
      Overload{[](const X11Display& d) -> std::uint32_t { return d.height; },
               [](const std::shared_ptr<const WaylandCapturable>& c) { return c->height(); }},
      display);
}

double display_scale(const Display& display) {
  const auto* wayland = std::get_if<std::shared_ptr<const WaylandCapturable>>(&display);
  if (wayland == nullptr || (*wayland)->logical_width() == 0) return 1.0;
  return static_cast<double>((*wayland)->width()) / (*wayland)->logical_width();
}

base::Result<std::unique_ptr<Capturer>> capturer_new(Display display,
                                                     const CaptureErrorHook& map_error) {
  if (auto* x11 = std::get_if<X11Display>(&display)) {
    auto capturer = X11Capturer::create(std::move(*x11));
    if (!capturer) return std::unexpected(capturer.error());
    return std::unique_ptr<Capturer>(std::move(*capturer));
  }
  const auto& wayland = std::get<std::shared_ptr<const WaylandCapturable>>(display);
  if (!wayland) return base::make_error("No capturable to capture", base::ErrorKind::kInvalidData);
  auto capturer = wayland->open();
  if (!capturer) return std::unexpected(map_capture_error(map_error, capturer.error()));
  return capturer;
}

base::Error map_capture_error(const CaptureErrorHook& hook, const base::Error& error) {
  if (hook) return hook(error.message());
  return base::Error(error.message(), error.kind());
}

bool FrameHistory::observe(std::span<const std::uint8_t> image) {
  if (!seen_ || image.size() != previous_.size()) {
    seen_ = true;
    previous_.assign(image.begin(), image.end());
    return true;
  }
  // Compare and copy in one pass: blocks stay in the cache between the two, and the equal prefix
  // of a changed image is not copied at all.
  constexpr std::size_t kBlock = 4096;
  std::uint8_t* copy = previous_.data();
  const std::uint8_t* fresh = image.data();
  const std::size_t size = image.size();
  std::size_t offset = 0;
  for (; offset < size; offset += kBlock) {
    const std::size_t n = std::min(kBlock, size - offset);
    if (std::memcmp(copy + offset, fresh + offset, n) != 0) break;
  }
  if (offset >= size) return false;
  std::memcpy(copy + offset, fresh + offset, size - offset);
  return true;
}

}  // namespace pixora::common

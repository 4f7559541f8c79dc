#pragma once

// The capture library's shared vocabulary: pixel formats, the frame record a capturer hands out,
// the one-operation capturer interface, the displays that can be captured and the hook through
// which Wayland capture errors become error values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/pixfmt.h"
#include "libs/pixora/src/common/x11_display.h"

namespace pixora::common {

// One captured image. `data` is borrowed from the capturer: valid until its next frame() call
// or its release. Capture yields one stride entry, the data length divided by the height.
struct Frame {
  std::vector<std::size_t> stride;
  std::span<const std::uint8_t> data;
  std::size_t width = 0;
  std::size_t height = 0;
  Pixfmt pixfmt = Pixfmt::kBGRA;
};

// The error a capturer returns when it has no new image: not a failure, the caller tries again.
base::Error would_block_error();
bool is_would_block(const base::Error& error);

// A source of images. frame() waits at most `timeout` (where the source waits at all) and returns
// the image, a "would block" error when nothing changed, or the source's failure.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual base::Result<Frame> frame(std::chrono::nanoseconds timeout) = 0;
};

// A Wayland screen-cast stream as a capture target, built by the Wayland side of the library and
// handed in here as an interface, so this folder does not depend on the portal code.
class WaylandCapturable {
 public:
  virtual ~WaylandCapturable() = default;
  virtual std::int32_t x() const = 0;
  virtual std::int32_t y() const = 0;
  // Physical pixel size.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // 0 when the logical size is unknown.
  virtual std::uint32_t logical_width() const = 0;
  // Builds the stream's capturer; the caller passes its errors through map_capture_error.
  virtual base::Result<std::unique_ptr<Capturer>> open() const = 0;
};

// A capturable display: an X11 monitor or a Wayland stream.
using Display = std::variant<X11Display, std::shared_ptr<const WaylandCapturable>>;

// The display's name (the RandR monitor name on X11, empty on Wayland), its top-left corner on
// the desktop, its pixel size and its scale (physical over logical width on Wayland, else 1).
std::string display_name(const Display& display);
std::pair<std::int32_t, std::int32_t> display_origin(const Display& display);
std::uint32_t display_width(const Display& display);
std::uint32_t display_height(const Display& display);
double display_scale(const Display& display);

// The hook from a capture error text to the error value handed on. The composition root builds
// the program's one on Wayland and hands it to what lists and opens displays; empty on X11.
using CaptureErrorHook = std::function<base::Error(std::string_view)>;

// The hook's result for the error's text; without a hook, a plain error carrying the text.
base::Error map_capture_error(const CaptureErrorHook& hook, const base::Error& error);

// Builds the capturer for a display: X11 shared-memory capture, or the Wayland stream's own
// (whose failure goes through `map_error`).
base::Result<std::unique_ptr<Capturer>> capturer_new(Display display,
                                                     const CaptureErrorHook& map_error = {});

// The unchanged-image rule: keeps a copy of the last image handed out. observe() compares the new
// bytes with the copy in the same pass that copies them, and reports whether they differed (the
// first image after creation always differs).
class FrameHistory {
 public:
  bool observe(std::span<const std::uint8_t> image);
  std::size_t size() const { return previous_.size(); }

 private:
  std::vector<std::uint8_t> previous_;
  bool seen_ = false;
};

}  // namespace pixora::common

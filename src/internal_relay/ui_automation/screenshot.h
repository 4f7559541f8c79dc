#pragma once

// A window's (or an element's) picture cut out of one full screenshot of the display that shows
// it, as 8-bit RGB PNG.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/image/png.h"
#include "libs/base/result.h"
#include "src/internal_relay/ui_automation/x11_window.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/video.h"

namespace libquorvane::internal_relay::ui_automation {

// The server's display list as rectangles, in display-index order.
std::vector<Rect> display_rects(const std::vector<server::interfaces::DisplayRect>& displays);

// Where the target lies on its display.
struct ScreenshotPlacement {
  std::size_t display = 0;
  Rect crop;                      // in display pixels
  std::optional<Insets> clipped;  // what the display cut off
};

// None when no display shows any of the target.
std::optional<ScreenshotPlacement> place_on_display(const Rect& target,
                                                    const std::vector<Rect>& displays);

std::optional<Rect> scale_crop_to_image(const Rect& crop, std::int32_t display_width,
                                        std::int32_t display_height, std::int32_t image_width,
                                        std::int32_t image_height);

// The rectangle of the image as 8-bit RGB rows (no alpha); the caller keeps it inside.
std::vector<std::uint8_t> crop_rgb8(const base::image::RgbaImage& image, const Rect& rect);

// `forward_capture_request` of the connection as the thread calls it
// (`request_display_screenshot`).
using CaptureRequester = std::function<bool(std::size_t display, server::interfaces::CaptureRequest,
                                            server::interfaces::CaptureReplySender)>;

struct ScreenshotJob {
  std::optional<std::uint64_t> element;
  std::uint64_t window = 0;
  Rect frame;
  Rect target;
  std::vector<Rect> displays;
  CaptureRequester request;
  std::chrono::milliseconds time_budget{0};
  std::uint64_t request_id = 0;
  Sleeper sleep = real_sleep;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

struct ScreenshotOutcome {
  std::optional<std::string> failure;
  nlohmann::json result;
  std::vector<std::uint8_t> png;
};

// The thread body without the answer (`capture_window_screenshot`): the caller completes the
// activity entry and answers from the outcome.
ScreenshotOutcome capture_window_screenshot(const ScreenshotJob& job);

}  // namespace libquorvane::internal_relay::ui_automation

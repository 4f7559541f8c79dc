#pragma once

// The "window_focus" service: tells subscribed peers which display holds the centre of the
// window the local user is working in, whenever that display changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/server/service/service.h"

namespace libquorvane::server::window_focus {

inline constexpr std::string_view kWindowFocusTarget = "libquorvane::server::window_focus";

// The active window's position on the desktop and its size.
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The index of the first display that holds the window's centre; nothing without a window or
// when no display holds it.
std::optional<std::size_t> focused_display_index(const std::vector<vqz::DisplayInfo>& displays,
                                                 const std::optional<WindowGeometry>& window);

// The active window through libxdo, with this thread's own libxdo context (made on first use).
// An X error during the reads (a window destroyed meanwhile, "BadWindow", among them) gives
// nothing.
std::optional<WindowGeometry> active_window_geometry();

struct WindowFocusSources {
  std::function<std::vector<vqz::DisplayInfo>()> displays;
  std::function<std::optional<WindowGeometry>()> active_window;
  // libxdo's active window, with the displays from `displays` (the display service's list).
  static WindowFocusSources system(std::function<std::vector<vqz::DisplayInfo>()> displays);
};

// The body for the framework's 33 ms interval loop. The first display found is sent only when
// it differs from 0, and never right after a period without subscribers.
service::PlainBody window_focus_body(WindowFocusSources sources);

}  // namespace libquorvane::server::window_focus

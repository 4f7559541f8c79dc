#pragma once

// The compositor's outputs as the capture code sees them, which of them is primary, and the
// rectangles input injection needs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/result.h"

namespace pixora::wayland {

struct WaylandDisplayInfo {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> logical_size;
  std::int32_t refresh_rate = 0;  // millihertz
  std::int32_t transform = 0;     // 0, 90, 180 or 270
  bool operator==(const WaylandDisplayInfo&) const = default;
};

// "WaylandDisplayInfo { name: \"DP-1\", x: 0, ... }".
std::string debug_text(const WaylandDisplayInfo& info);

struct WaylandDisplays {
  std::vector<WaylandDisplayInfo> displays;
  std::size_t primary = 0;
};

struct DisplayRect {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t transform = 0;
  bool operator==(const DisplayRect&) const = default;
};

// Smallest x, largest right edge, smallest y, largest bottom edge.
struct DesktopRect {
  std::int32_t left = 0;
  std::int32_t right = 0;
  std::int32_t top = 0;
  std::int32_t bottom = 0;
  bool operator==(const DesktopRect&) const = default;
};

// The primary output's name from the texts of the three tools; nothing when the text names none.
std::optional<std::string> primary_from_xrandr(std::string_view text);
std::optional<std::string> primary_from_kscreen_doctor(std::string_view text);
std::optional<std::string> primary_from_mutter_state(std::string_view text);
// The index of the output of that name, else of the first at (0, 0), else 0.
std::size_t primary_index(const std::vector<WaylandDisplayInfo>& displays,
                          const std::optional<std::string>& primary_name);

std::vector<DisplayRect> wayland_display_rects(const std::vector<WaylandDisplayInfo>& displays);
std::optional<DesktopRect> wayland_desktop_rect(const std::vector<WaylandDisplayInfo>& displays);

// Runs a program (no shell) and returns its standard output when it exits with status 0 within
// one second; otherwise logs why under `label` and returns nothing.
std::optional<std::string> run_command_with_timeout(const std::vector<std::string>& argv,
                                                    std::string_view label);

// Where the display list comes from; tests hand in their own.
struct DisplaySources {
  std::function<base::Result<std::vector<WaylandDisplayInfo>>()> outputs;
  // Runs a helper command with its label (see run_command_with_timeout).
  std::function<std::optional<std::string>(const std::vector<std::string>&, std::string_view)> run;
  static DisplaySources system();
};

// The cached display list. The lock is held for the whole computation, so concurrent callers
// wait and then find the cached result; a failed query is not cached. The program builds one
// over DisplaySources::system() for its capture and hands it to those that read or forget it.
class WaylandDisplayCache {
 public:
  explicit WaylandDisplayCache(DisplaySources sources) : sources_(std::move(sources)) {}
  std::shared_ptr<const WaylandDisplays> get();
  void clear();

 private:
  std::optional<std::string> primary_name();

  DisplaySources sources_;
  std::mutex mutex_;
  std::shared_ptr<const WaylandDisplays> cached_;
};

}  // namespace pixora::wayland

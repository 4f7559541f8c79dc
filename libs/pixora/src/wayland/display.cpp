#include "libs/pixora/src/wayland/display.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "libs/base/process.h"
#include "libs/pixora/src/wayland/outputs.h"
#include "libs/vqz_common/log/log.h"

namespace pixora::wayland {
namespace {

constexpr const char* kLog = "pixora::wayland::display";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::pair<std::int32_t, std::int32_t> rotated_size(const WaylandDisplayInfo& d) {
  if (d.transform == 90 || d.transform == 270) return {d.height, d.width};
  return {d.width, d.height};
}

std::atomic<bool> logical_size_warned{false};

// An edge of an output: its position plus its extent, kept within the 32-bit range whatever
// position and size the compositor reports.
std::int32_t edge(std::int32_t position, std::int32_t extent) {
  const std::int64_t sum = std::int64_t{position} + extent;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string debug_text(const WaylandDisplayInfo& d) {
  const std::string logical =
      d.logical_size ? fmt::format("Some(({}, {}))", d.logical_size->first, d.logical_size->second)
                     : "None";
  return fmt::format(
      "WaylandDisplayInfo {{ name: \"{}\", x: {}, y: {}, width: {}, height: {}, logical_size: {}, "
      "refresh_rate: {}, transform: {} }}",
      d.name, d.x, d.y, d.width, d.height, logical, d.refresh_rate, d.transform);
}

std::optional<std::string> primary_from_xrandr(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (line.find("primary") == std::string_view::npos ||
        line.find("connected") == std::string_view::npos) {
      continue;
    }
    const auto w = words(line);
    if (w.empty()) return std::nullopt;
    return std::string(w.front());
  }
  return std::nullopt;
}

std::optional<std::string> primary_from_kscreen_doctor(std::string_view text) {
  static const RE2 colour("\x1b\\[[0-9;]*m");
  std::string plain(text);
  RE2::GlobalReplace(&plain, colour, "");
  std::string_view rest(plain);
  constexpr std::string_view kMarker = "Output:";
  while (true) {
    const auto at = rest.find(kMarker);
    const std::string_view piece = rest.substr(0, at);
    if (piece.find("priority 1") != std::string_view::npos) {
      const auto w = words(piece);
      if (w.size() < 2) return std::nullopt;
      return std::string(w[1]);
    }
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at + kMarker.size());
  }
}

std::optional<std::string> primary_from_mutter_state(std::string_view text) {
  static const RE2 primary("\\([^()]*,\\s*true,\\s*\\[\\('([^']+)'");
  std::string name;
  if (RE2::PartialMatch(text, primary, &name)) return name;
  return std::nullopt;
}

std::size_t primary_index(const std::vector<WaylandDisplayInfo>& displays,
                          const std::optional<std::string>& primary_name) {
  if (primary_name) {
    for (std::size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].name == *primary_name) return i;
    }
  }
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].x == 0 && displays[i].y == 0) return i;
  }
  return 0;
}

std::vector<DisplayRect> wayland_display_rects(const std::vector<WaylandDisplayInfo>& displays) {
  std::vector<DisplayRect> rects;
  rects.reserve(displays.size());
  for (const auto& d : displays) {
    auto [w, h] = rotated_size(d);
    if (displays.size() > 1 && d.logical_size) std::tie(w, h) = *d.logical_size;
    rects.push_back({d.name, d.x, d.y, w, h, d.transform});
  }
  return rects;
}

std::optional<DesktopRect> wayland_desktop_rect(const std::vector<WaylandDisplayInfo>& displays) {
  if (displays.empty()) return std::nullopt;
  if (displays.size() == 1) {
    const auto& d = displays.front();
    const auto [w, h] = rotated_size(d);
    return DesktopRect{d.x, edge(d.x, w), d.y, edge(d.y, h)};
  }
  std::optional<DesktopRect> rect;
  for (const auto& d : displays) {
    std::int32_t w, h;
    if (d.logical_size) {
      std::tie(w, h) = *d.logical_size;
    } else {
      std::tie(w, h) = rotated_size(d);
      if (d.transform % 180 == 0 && !logical_size_warned.exchange(true)) {
        LOG_WARN(kLog,
                 "Display at ({}, {}) is missing logical_size; falling back to physical size "
                 "({}, {}).",
                 d.x, d.y, d.width, d.height);
      }
    }
    const DesktopRect r{d.x, edge(d.x, w), d.y, edge(d.y, h)};
    if (!rect) {
      rect = r;
    } else {
      rect->left = std::min(rect->left, r.left);
      rect->right = std::max(rect->right, r.right);
      rect->top = std::min(rect->top, r.top);
      rect->bottom = std::max(rect->bottom, r.bottom);
    }
  }
  return rect;
}

std::optional<std::string> run_command_with_timeout(const std::vector<std::string>& argv,
                                                    std::string_view label) {
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(1);
  auto out = base::run_process(argv, options);
  if (!out) return std::nullopt;
  if (out->timed_out) {
    LOG_WARN(kLog, "{} command timed out after {}", label, "1s");
    return std::nullopt;
  }
  if (!out->success()) {
    const std::string status = out->signal != 0 ? fmt::format("signal: {}", out->signal)
                                                : fmt::format("exit status: {}", out->exit_code);
    LOG_WARN(kLog, "{} command failed with status: {}", label, status);
    return std::nullopt;
  }
  return std::move(out->out);
}

DisplaySources DisplaySources::system() { return {wayland_outputs_get, run_command_with_timeout}; }

std::optional<std::string> WaylandDisplayCache::primary_name() {
  if (auto text = sources_.run({"xrandr"}, "xrandr")) {
    if (auto name = primary_from_xrandr(*text)) return name;
  }
  if (auto kded = sources_.run({"pgrep", "-f", "kded[0-9]+"}, "pgrep -f kded[0-9]+");
      kded && !kded->empty()) {
    if (auto text = sources_.run({"kscreen-doctor", "-o"}, "kscreen-doctor -o")) {
      if (auto name = primary_from_kscreen_doctor(*text)) return name;
    }
  }
  if (auto text =
          sources_.run({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                        "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                        "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
                       "gdbus DisplayConfig.GetCurrentState")) {
    if (auto name = primary_from_mutter_state(*text)) return name;
  }
  return std::nullopt;
}

std::shared_ptr<const WaylandDisplays> WaylandDisplayCache::get() {
  std::lock_guard lock(mutex_);
  if (cached_) return cached_;
  auto outputs = sources_.outputs();
  if (!outputs) {
    LOG_WARN(kLog, "Failed to get wayland displays: {}", outputs.error().message());
    return std::make_shared<const WaylandDisplays>();
  }
  auto result = std::make_shared<WaylandDisplays>();
  result->displays = std::move(*outputs);
  result->primary = primary_index(result->displays, primary_name());
  cached_ = result;
  return cached_;
}

void WaylandDisplayCache::clear() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

}  // namespace pixora::wayland

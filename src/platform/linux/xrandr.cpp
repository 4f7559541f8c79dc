#include "src/platform/linux/xrandr.h"

#include <charconv>
#include <chrono>

#include "libs/base/process.h"

namespace libquorvane::platform::linux {
namespace {

using namespace std::chrono_literals;

// A mode line: indented, its first word "WxH" maybe followed by a suffix ("1280x720i",
// "1920x1080_60.00"); the rates after it, the current one marked "*".
struct ModeLine {
  XrandrResolution resolution;
  bool current = false;
};

std::optional<ModeLine> parse_mode_line(std::string_view line) {
  if (line.empty() || (line[0] != ' ' && line[0] != '\t')) return std::nullopt;
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(start);
  ModeLine mode;
  const char* end = rest.data() + rest.size();
  auto [after_width, width_error] = std::from_chars(rest.data(), end, mode.resolution.width);
  if (width_error != std::errc() || after_width == end || *after_width != 'x') return std::nullopt;
  auto [after_height, height_error] = std::from_chars(after_width + 1, end, mode.resolution.height);
  if (height_error != std::errc() || mode.resolution.width <= 0 || mode.resolution.height <= 0)
    return std::nullopt;
  mode.current = std::string_view(after_height, end).find('*') != std::string_view::npos;
  return mode;
}

// The mode lines under the output's own line ("NAME connected ..." or "NAME disconnected ...").
std::vector<ModeLine> output_modes(std::string_view query, std::string_view output) {
  std::vector<ModeLine> modes;
  if (output.empty()) return modes;
  bool inside = false;
  std::size_t at = 0;
  while (at <= query.size()) {
    auto newline = query.find('\n', at);
    if (newline == std::string_view::npos) newline = query.size();
    std::string_view line = query.substr(at, newline - at);
    at = newline + 1;
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      inside =
          line.size() > output.size() && line.starts_with(output) && line[output.size()] == ' ';
      continue;
    }
    if (!inside) continue;
    if (auto mode = parse_mode_line(line)) modes.push_back(*mode);
  }
  return modes;
}

std::optional<std::string> query_text() {
  base::ProcessOptions options;
  options.timeout = 1s;
  auto out = base::run_process({"xrandr", "--query"}, options);
  if (!out || !out->success()) return std::nullopt;
  return std::move(out->out);
}

}  // namespace

std::vector<XrandrResolution> parse_xrandr_resolutions(std::string_view query,
                                                       std::string_view output) {
  std::vector<XrandrResolution> resolutions;
  for (const ModeLine& mode : output_modes(query, output)) resolutions.push_back(mode.resolution);
  return resolutions;
}

std::optional<XrandrResolution> parse_xrandr_current(std::string_view query,
                                                     std::string_view output) {
  for (const ModeLine& mode : output_modes(query, output))
    if (mode.current) return mode.resolution;
  return std::nullopt;
}

std::vector<XrandrResolution> get_xrandr_resolutions(std::string_view output) {
  auto text = query_text();
  if (!text) return {};
  return parse_xrandr_resolutions(*text, output);
}

base::Result<void> xrandr_change_resolution(std::string_view output, std::int32_t width,
                                            std::int32_t height) {
  auto text = query_text();
  auto current = text ? parse_xrandr_current(*text, output) : std::nullopt;
  if (!current)
    return base::make_error("Failed to find the current resolution of " + std::string(output),
                            base::ErrorKind::kNotFound);
  if (current->width == width && current->height == height) return {};
  base::ProcessOptions options;
  options.timeout = 1s;
  auto out = base::run_process({"xrandr", "--output", std::string(output), "--mode",
                                std::to_string(width) + "x" + std::to_string(height)},
                               options);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) return base::make_error("xrandr timed out", base::ErrorKind::kTimeout);
  if (!out->success()) return base::make_error("xrandr failed: " + out->err);
  return {};
}

}  // namespace libquorvane::platform::linux

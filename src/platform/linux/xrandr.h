#pragma once

// Screen resolutions through the xrandr program: what a connected output offers and switching it
// to another mode. The query is xrandr's own listing with runs of blanks squeezed; the output's
// name is matched literally.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/result.h"

namespace libquorvane::platform::linux {

struct XrandrResolution {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const XrandrResolution&) const = default;
};

// The shell line whose output both operations read.
inline constexpr std::string_view kXrandrQuery = "xrandr --query | tr -s ' '";

// The mode lines that follow the header of `output` when xrandr lists it as connected with a
// current mode, in their order, each size once; empty otherwise.
std::vector<XrandrResolution> parse_xrandr_resolutions(std::string_view query,
                                                       std::string_view output);
// The current mode on the header line of a connected `output` ("NAME connected ... WxH+X+Y").
std::optional<XrandrResolution> parse_xrandr_current(std::string_view query,
                                                     std::string_view output);

// The resolutions `output` offers on the X server of DISPLAY; empty on any failure (logged).
std::vector<XrandrResolution> get_xrandr_resolutions(std::string_view output);
std::vector<XrandrResolution> get_xrandr_resolutions(std::string_view output,
                                                     base::platform::linux::LoginSessions& shell);

// Starts a program and returns once it runs; nobody waits for its end.
using DetachedStarter = std::function<base::Result<void>(const std::vector<std::string>&)>;
// The starter of real programs: standard streams inherited, the child reaped when it ends.
base::Result<void> start_detached_process(const std::vector<std::string>& argv);

// Switches `output` to width x height with "xrandr --output NAME --mode WxH". Succeeds when the
// output already has that mode or once xrandr has started (whether it accepted the mode is not
// awaited; a later change waits, up to 5 s, until an earlier switch has ended before it reads the
// current mode). An output without a current mode is the error "Failed to find current resolution
// for NAME". On an output turned by a quarter the size may be given turned (as the display shows
// it) or as the mode: a turned size that names no mode but whose swap does stands for that mode.
base::Result<void> change_resolution_directly(std::string_view output, std::uint64_t width,
                                              std::uint64_t height);
base::Result<void> change_resolution_directly(std::string_view output, std::uint64_t width,
                                              std::uint64_t height,
                                              base::platform::linux::LoginSessions& shell,
                                              const DetachedStarter& start);

}  // namespace libquorvane::platform::linux

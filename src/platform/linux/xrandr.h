#pragma once

// Screen resolutions through the xrandr program: what an output offers and setting one of them.
// xrandr runs with a 1 s time-out and an argument vector, never through a shell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::platform::linux {

struct XrandrResolution {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const XrandrResolution&) const = default;
};

// The modes "xrandr --query" lists under `output`, in its order; empty when the output is not
// there or lists none.
std::vector<XrandrResolution> parse_xrandr_resolutions(std::string_view query,
                                                       std::string_view output);
// The mode marked current ("*") under `output`, if any.
std::optional<XrandrResolution> parse_xrandr_current(std::string_view query,
                                                     std::string_view output);

// The resolutions of `output` on the X server of DISPLAY; empty when none are found or xrandr
// fails.
std::vector<XrandrResolution> get_xrandr_resolutions(std::string_view output);

// Sets `output` to the mode width x height ("xrandr --output NAME --mode WxH"). An output whose
// current resolution cannot be found is an error; one already at that size is left alone.
base::Result<void> xrandr_change_resolution(std::string_view output, std::int32_t width,
                                            std::int32_t height);

}  // namespace libquorvane::platform::linux

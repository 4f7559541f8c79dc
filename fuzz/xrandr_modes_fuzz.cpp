// The xrandr --query text walk: any bytes as the program's output, any output name from its
// first line. Every mode found is a positive size, and the current one is among the modes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/platform/linux/xrandr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace libquorvane::platform::linux;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  std::string_view output = text.substr(0, std::min<std::size_t>(newline, 64));
  if (const auto blank = output.find(' '); blank != std::string_view::npos)
    output = output.substr(0, blank);
  const auto modes = parse_xrandr_resolutions(text, output);
  for (const auto& mode : modes)
    if (mode.width <= 0 || mode.height <= 0) std::abort();
  if (const auto current = parse_xrandr_current(text, output))
    if (std::find(modes.begin(), modes.end(), *current) == modes.end()) std::abort();
  return 0;
}

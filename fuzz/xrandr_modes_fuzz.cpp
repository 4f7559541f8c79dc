// The xrandr --query text walk: any bytes as the program's output, any output name (pattern
// characters included) from its first line. Every mode found is a size xrandr could print, and
// none is listed twice.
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
  for (auto at = modes.begin(); at != modes.end(); ++at) {
    if (at->width < 0 || at->height < 0) std::abort();
    if (std::find(at + 1, modes.end(), *at) != modes.end()) std::abort();
  }
  if (const auto current = parse_xrandr_current(text, output))
    if (current->width < 0 || current->height < 0) std::abort();
  return 0;
}

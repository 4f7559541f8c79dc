#include "libs/base/display_server.h"

#include <cstdlib>

namespace base {

std::string detect_display_server() {
  if (const char* forced = std::getenv("QUORVANE_FORCED_DISPLAY_SERVER")) return forced;
  if (const char* kind = std::getenv("XDG_SESSION_TYPE")) return kind;
  return "x11";
}

bool is_x11() {
  static const bool x11 = detect_display_server() != "wayland";
  return x11;
}

}  // namespace base

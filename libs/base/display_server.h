#pragma once

#include <string>

namespace base {

// The kind of display server of this session: the value of QUORVANE_FORCED_DISPLAY_SERVER when
// it is set, otherwise XDG_SESSION_TYPE ("x11", "wayland", ...), and "x11" when neither is set.
// Read afresh on every call.
std::string detect_display_server();

// False only when detect_display_server() said exactly "wayland" on the first call; every later
// call gives the same answer.
bool is_x11();

}  // namespace base

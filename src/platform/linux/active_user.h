#pragma once

// The name of the user who sits at the desktop, asked by many parts of the program.

#include <optional>
#include <string>
#include <utility>

namespace libquorvane::platform::linux {

// The active desktop user's name; possibly empty. May run loginctl.
std::string get_active_username();

}  // namespace libquorvane::platform::linux

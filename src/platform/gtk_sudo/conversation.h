#pragma once

// The role's graphical mode: a GTK interface on the main thread asks for passwords while a
// worker runs the command in a pseudo-terminal.

#include <string>
#include <vector>

namespace libquorvane::platform::gtk_sudo {

// Runs `command_words` through sudo, asking for the password in dialogs. Ends the process.
[[noreturn]] void run_graphical_mode(const std::vector<std::string>& command_words);

}  // namespace libquorvane::platform::gtk_sudo

#pragma once

// Privileged commands: the program never asks for root rights itself. It starts a second copy
// of itself in the "-gtk-sudo" role, which runs sudo in a pseudo-terminal and types the user's
// password into it (asked in the terminal or in a dialog).

#include <string>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::platform::gtk_sudo {

// Runs `commands` (each a whole shell command line) with root rights and waits for the end.
base::Result<void> gtk_sudo_run(const std::vector<std::string>& commands);

// The role's entry: `args` are the process arguments after the program path ("-gtk-sudo",
// the mode word, the command words). Ends the process.
[[noreturn]] void gtk_sudo_main(const std::vector<std::string>& args);

}  // namespace libquorvane::platform::gtk_sudo

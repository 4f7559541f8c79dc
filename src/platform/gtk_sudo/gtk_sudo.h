#pragma once

// Privileged commands: the program never asks for root rights itself. It starts a second copy
// of itself in the "-gtk-sudo" role, which runs sudo in a pseudo-terminal and types the user's
// password into it (asked in the terminal or in a dialog).

#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::platform::gtk_sudo {

// The role's mode word for a program whose first argument (after the program path) is
// `first_arg`: "cmd" (ask in the terminal) for a command-line option such as
// "--install-service", "gui" (ask in a dialog) for none, "--tray", "--no-server" or anything
// else.
std::string sudo_mode_word(const std::optional<std::string>& first_arg);

// Runs `commands` (each a whole shell command line) with root rights and waits for the end.
// The mode follows this process's own first argument.
base::Result<void> gtk_sudo_run(const std::vector<std::string>& commands);

// The same for a process whose first argument is `first_arg`.
base::Result<void> gtk_sudo_run_as(const std::optional<std::string>& first_arg,
                                   const std::vector<std::string>& commands);

// The role's entry: `args` are the process arguments after the program path ("-gtk-sudo",
// the mode word, the command words). Ends the process.
[[noreturn]] void gtk_sudo_main(const std::vector<std::string>& args);

}  // namespace libquorvane::platform::gtk_sudo

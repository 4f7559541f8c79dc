#pragma once

// The role's terminal mode: sudo runs in a pseudo-terminal whose output goes to this process's
// standard output, and the lines typed on its standard input (echo off) go to sudo.

#include <string>
#include <vector>

namespace libquorvane::platform::gtk_sudo {

// Runs `command_words` through sudo and ends the process with the child's exit code, or with
// 255 when it could not be run, was killed, or standard input is not a terminal.
[[noreturn]] void run_terminal_mode(const std::vector<std::string>& command_words);

}  // namespace libquorvane::platform::gtk_sudo

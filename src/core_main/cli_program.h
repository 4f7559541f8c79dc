#pragma once

#include <string>
#include <vector>

namespace libquorvane::core_main {

// The window an argument list asks for.
enum class WindowKind { kNone, kMain, kConnectionManager, kInstall, kSession };
WindowKind window_kind(const std::vector<std::string>& args);

// The process entry: runs the start-up, reports a failure on standard error, opens the window a
// role hands back. Returns the exit status.
int program_main(int argc, char** argv);

}  // namespace libquorvane::core_main

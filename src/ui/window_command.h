#pragma once

// The windows a process of the program can open, chosen by its argument list.

#include <string>
#include <vector>

namespace libquorvane::ui {

// The window an argument list asks for.
enum class WindowKind { kNone, kMain, kConnectionManager, kInstall, kSession };
WindowKind window_kind(const std::vector<std::string>& args);

// The bracketed list of quoted texts the log shows for an argument list.
std::string debug_list(const std::vector<std::string>& args);

// The window `args` ask for; a list that asks for none is logged ("Wrong command: [...]") and
// answered kNone, which ends the process without an error.
WindowKind window_for_command(const std::vector<std::string>& args);

}  // namespace libquorvane::ui

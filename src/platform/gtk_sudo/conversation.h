#pragma once

// The role's graphical mode: a GTK interface on the main thread asks for passwords while a
// worker runs the command in a pseudo-terminal and reads what sudo (or su) prints.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "src/platform/gtk_sudo/dialogs.h"

namespace libquorvane::platform::gtk_sudo {

// The messages between the worker and the interface.
struct PasswordPrompt {  // worker to interface: show the password dialog
  std::string error;     // shown under the password entry; empty: none
  bool edit_user = false;
};
// interface to worker: the dialog was confirmed (PasswordAnswer, dialogs.h)
struct ErrorDialog {  // worker to interface: show the error, then end the process with -1
  std::string text;
};
struct Cancelled {};  // interface to worker: the dialog was dismissed
struct Exit {         // worker to interface: end the process with this code
  int code = 0;
};
using SudoMessage = std::variant<PasswordPrompt, PasswordAnswer, ErrorDialog, Cancelled, Exit>;

// What the last line sudo or su printed asks of the worker.
enum class OutputLine {
  kFatal,   // "sudo:" or "su:" and not the retry notice: the run has failed
  kPrompt,  // ends with a colon: a password is asked for
  kPlain,   // anything else
};

// The last of `text`'s lines (a carriage return before a line feed dropped), trimmed.
std::string_view last_output_line(std::string_view text);
OutputLine classify_output_line(std::string_view last_line);

// Whether the terminal behind `pty_master` has echo off (true) or kept it on for about 100 ms
// (false); an error when its attributes cannot be read. A prompt is answered only with echo
// off, so the password never shows up as output.
base::Result<bool> get_echo_turn_off(int pty_master);

// Runs `command_words` through sudo, asking for the password in dialogs. Ends the process.
[[noreturn]] void run_graphical_mode(const std::vector<std::string>& command_words);

}  // namespace libquorvane::platform::gtk_sudo

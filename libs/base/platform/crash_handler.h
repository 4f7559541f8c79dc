#pragma once

// The process's handler of segmentation faults: before the process dies it looks at the crashing
// thread's stack for a graphics driver or a hardware video codec, switches the matching feature
// off for the next start, logs the stack, tells the desktop user and runs the program's exit
// clean-up. The fault then stays a fault: the signal is raised again with its default action,
// so the exit status and a core dump say what happened.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace base::platform {

// What the handler is handed by the program's start-up.
struct CrashHandlerDeps {
  // Stores an option for the next start ("allow-always-software-render", "enable-hwcodec").
  std::function<void(std::string_view key, std::string_view value)> set_option;
  // Writes one log line; `error` false is the info level.
  std::function<void(bool error, std::string_view line)> log;
  // Shows a desktop message; none: `show_system_message`.
  std::function<base::Result<void>(std::string_view text)> show_message;
  // Run just before the process ends (the input injection's clean-up); may be empty.
  std::function<void()> exit_cleanup;
};

// What a crashing stack says about its cause.
struct CrashFindings {
  bool software_render = false;  // a graphics driver: render in software from now on
  bool disable_hwcodec = false;  // a hardware codec: encode in software from now on
  std::string notice;            // the explanation for the user, "" when nothing matched
};

// The triggers over the frame names of a stack (innermost first).
CrashFindings crash_findings(const std::vector<std::string>& frames);

// The demangled names of the calling thread's stack frames, innermost first; a frame whose name
// cannot be resolved is left out.
std::vector<std::string> current_stack_frame_names();

// The first of the desktop's message tools that starts ("notify-send", "zenity", "kdialog",
// "xmessage", in that order), given the text; the tool is started without a shell and not
// waited for. `start` starts a program with its arguments and answers whether it started;
// none: a direct spawn searched on PATH. Error "failed to post system message" when none did.
using ToolStarter =
    std::function<bool(const std::string& tool, const std::vector<std::string>& args)>;
base::Result<void> show_system_message(std::string_view text, const ToolStarter& start = {});

// Installs the handler for SIGSEGV alone, once per process (a later call replaces the deps).
// The handler runs on an alternate signal stack of the installing thread (so a stack overflow
// there is handled too) and arms an alarm first: work that cannot finish because the fault hit
// inside the allocator or a lock ends the process when the alarm fires.
void install_crash_handler(CrashHandlerDeps deps);

// The handler's steps for `signal` (what the installed handler runs before the signal is raised
// again); the tests call it in a child process.
void crash_steps(int signal);

}  // namespace base::platform

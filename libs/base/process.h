#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace base {

struct ProcessOptions {
  // Added to (or replacing entries of) the current environment.
  std::map<std::string, std::string> env;
  // Names removed from the environment.
  std::vector<std::string> unset_env;
  // The child starts in it; a program named by a relative path is the one there.
  std::optional<std::string> working_dir;
  // Fed to standard input, which is closed afterwards; without it standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // The child is killed (SIGKILL) when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
  bool capture_stdout = true;
  bool capture_stderr = true;
  // Each captured output keeps at most this many bytes; the rest is read and dropped, so a
  // child that writes without end neither blocks nor fills the caller's memory.
  std::optional<std::size_t> output_limit;
  // The child leads a process group of its own (group id = its pid), so that one signal reaches
  // everything it starts.
  bool own_process_group = false;
  // The child gets no descriptor beyond its three standard streams, even those the caller
  // opened without close-on-exec (the asynchronous runtime's sockets lack it: a child holding
  // one keeps a listener taking connections, or a closed connection open, while it runs). Only
  // a caller that hands a descriptor on to the child on purpose turns this off.
  bool close_other_descriptors = true;
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// Runs `argv[0]` (looked up on PATH when it has no slash) with the argument vector as given;
// no shell ever sees the arguments. Fails only when the program cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options = {});

// Collects the child `pid` when it ends, on a thread of its own, for a program started to run
// beside this process (a browser, a sibling window) that nothing else waits for: it does not
// stay a zombie until this process ends. Without a thread it is left to the process's end.
void reap_when_ended(pid_t pid);

// Starts a program in the background with standard streams on /dev/null (or inherited when
// `inherit_stdio`), returning its pid.
Result<pid_t> spawn_process(const std::vector<std::string>& argv,
                            const ProcessOptions& options = {}, bool inherit_stdio = false);

// A child whose standard input is /dev/null and whose standard output and error are pipes; the
// caller owns the two reading ends (close-on-exec, blocking) and reaps the child.
struct PipedChild {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
// Fails when a pipe cannot be made or the program cannot be started (the error holds the
// system's text).
Result<PipedChild> spawn_piped_process(const std::vector<std::string>& argv,
                                       const ProcessOptions& options = {});

// Finds an executable on PATH (or checks a path with a slash).
std::optional<std::string> find_executable(const std::string& name);

// The value of an environment variable that names a file or folder (APPDIR, APPIMAGE): nothing
// when it is unset, empty (that would name the working folder) or not valid UTF-8 text.
std::optional<std::string> environment_path(const char* name);

// Ends this process with `status` from any thread, while other threads may still run: the hooks
// of at_process_end run, the standard streams (C++ and C) are flushed, then the process is gone
// without running exit handlers or the destructors of static objects, which those threads may
// still be using (std::exit would destroy them under them). A second caller meanwhile waits for
// the first one's end. A process with a thread that waits in a stdio read (which holds the
// stream's lock the flush takes) ends its own way.
[[noreturn]] void end_process_now(int status);

// Registers `hook` to run on the ending thread when end_process_now ends the process, the last
// registered first: what the process must put back whichever way it ends (a hook must not wait
// for another thread's lock that may be held for long). At most 16 hooks; false past that.
bool at_process_end(void (*hook)());

}  // namespace base

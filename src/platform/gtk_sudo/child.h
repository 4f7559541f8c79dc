#pragma once

// The pseudo-terminal child of the privileged command role: the command line it runs (sudo, or
// su into another user who then runs sudo), and how a running child is stopped.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::platform::gtk_sudo {

// `word` as the shell reads it back: unchanged unless it holds white space or a character the
// shell treats specially; then every single quote becomes '\'' and, with `wrap`, the whole is
// put between single quotes. A backslash alone leaves the word unchanged.
std::string shell_quote(std::string_view word, bool wrap);

// The program the child executes (looked up through PATH) and its arguments.
struct ChildCommandLine {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ChildCommandLine&) const = default;
};

// Without `su_user`: sudo <shell> -c "<words joined by one space>". With it: su - <user> -c
// "sudo -S <shell> -c '<the joined words, single quotes escaped>'", so that the user's su
// session runs sudo, which reads that user's password from the terminal.
ChildCommandLine child_command_line(const std::optional<std::string>& su_user,
                                    const std::vector<std::string>& command_words,
                                    const std::string& shell_path);

// The path of "sh", looked up on the first call and kept for the process. Call it before
// forking, so that the child never has to run a lookup.
const std::string& sudo_shell_path();

// The pty child's command line and environment, built before the fork: the child of a process
// with other threads may only call async-signal-safe functions (an allocation there can wait
// for ever on a lock another thread held at the fork). The environment is this process's with
// LC_ALL=C, so that sudo and su speak English.
class SudoChildExec {
 public:
  // The command line (the su form with `su_user`); an argument holding a NUL byte is refused.
  static base::Result<SudoChildExec> make(const std::optional<std::string>& su_user,
                                          const std::vector<std::string>& command_words);

  SudoChildExec(SudoChildExec&&) = default;
  SudoChildExec& operator=(SudoChildExec&&) = default;

  // Runs in the pty child right after the fork: starts a session and replaces the process
  // image. A failed exec writes "sudo: execvp error: ..." to standard error and ends the child
  // with 255.
  [[noreturn]] void exec() const noexcept;

 private:
  SudoChildExec() = default;
  std::vector<std::string> words_;  // program, then its arguments
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// A started pty child: its pid and the pty's master side (owned by the caller).
struct SudoChild {
  pid_t pid = -1;
  int master = -1;
};

// Creates a pty and runs the child command line in it (SudoChildExec; a command line it
// refuses is logged as "Child error: ..." and its child ends with 255 at once, as a child that
// failed does). A failed forkpty is
// logged as "forkpty error: ..." and returned.
base::Result<SudoChild> start_sudo_child(const std::optional<std::string>& su_user,
                                         const std::vector<std::string>& command_words);

// Interrupts the child `pid` (SIGINT) and reaps it, waiting up to about a second before it
// sends SIGKILL. Only that child is waited for. Safe to call from several threads and after the
// child has been reaped: a child it reaped once is never signalled again.
void stop_sudo_child(pid_t pid);

// Blocks until the child `pid` ends and reaps it; the wait status, or the error of the wait
// (also when stop_sudo_child reaped it first).
base::Result<int> wait_sudo_child(pid_t pid);

// A system error as the log lines show it ("ENOENT: No such file or directory").
std::string errno_text(int error);

// The wait status as the log shows it ("exited with 0", "killed by signal 9").
std::string wait_status_text(int status);

}  // namespace libquorvane::platform::gtk_sudo

#pragma once

// Whether the desktop this process serves runs X11 or Wayland, and which login session owns the
// local screen, from the login manager's `loginctl`, the process's environment and
// /proc/self/sessionid. Every call runs the commands again; `is_x11` is the process's cached
// answer.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/result.h"

namespace base::platform::linux {

// Reads an environment variable: none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

class LoginSessions {
 public:
  // `runner` outlives this. The paths of "loginctl" and "sh" are found on first use, once.
  explicit LoginSessions(CommandRunner& runner, EnvironmentLookup env = process_environment,
                         std::function<bool(const std::string&)> exists = {});

  // loginctl with `args`; inside a Flatpak sandbox (FLATPAK_ID set) through
  // `flatpak-spawn --host` first, directly when that cannot start. Fails only when loginctl
  // cannot be started.
  Result<CommandOutput> run_loginctl(const std::vector<std::string>& args = {});
  // The shell's standard output (lossy UTF-8, untrimmed) of `sh -c <command>`.
  Result<std::string> run_shell_command(const std::string& command);

  bool is_session_active(const std::string& session);
  // The session's type ("x11", "wayland", ...); for none, "tty" or "unspecified", the process's
  // XDG_SESSION_TYPE, else "x11".
  std::string get_display_server_of_session(const std::string& session);
  // The same answer, but none when loginctl gave none: it could not be started or exited
  // unsuccessfully (a request that timed out, a session that is gone).
  std::optional<std::string> answered_display_server_of_session(const std::string& session);
  // The columns at `positions` of the selected session line (the active seat0 session, else any
  // active graphical one), "" for each when none is.
  std::vector<std::string> get_seat0_session_values(const std::vector<std::size_t>& positions,
                                                    bool ignore_greeter_on_wayland);
  // The same values, but none when no session was selected and loginctl left the session list
  // unanswered: it could not be started or exited unsuccessfully. "Nobody at the desktop" is
  // then not known. (A listed session whose state question fails is not active: a session that
  // is gone, or the list's own heading, answers so.)
  std::optional<std::vector<std::string>> answered_seat0_session_values(
      const std::vector<std::size_t>& positions, bool ignore_greeter_on_wayland);
  // The display-server kind of the desktop this process serves.
  std::string detect_display_server();
  // Where loginctl is, for a question that must not go through Flatpak.
  const std::string& loginctl_path();

 private:
  const std::string& shell_path();
  std::optional<std::string> env_text(std::string_view name) const;
  // The kind a type query's output names, else the fall-back of get_display_server_of_session.
  std::string display_server_of_type_query(const Result<CommandOutput>& done) const;
  // The tokens of the selected session line, none when no line is; `answered` is cleared when
  // the session list got no answer.
  std::vector<std::string> select_seat0_session(bool ignore_greeter_on_wayland, bool& answered);

  CommandRunner& runner_;
  EnvironmentLookup env_;
  std::function<bool(const std::string&)> exists_;
  std::once_flag loginctl_once_, shell_once_;
  std::string loginctl_, shell_;
};

// Splits at the Unicode White_Space characters, dropping empty pieces.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// The process's display-server kind, detected on the first call with the real commands.
std::string detect_display_server();

// The first answer of `detect` for as long as this lives, however many threads ask at once:
// later calls run nothing. A detection starts several programs, and some callers ask per frame.
class DisplayServerCache {
 public:
  explicit DisplayServerCache(std::function<std::string()> detect) : detect_(std::move(detect)) {}
  // False only when the detection said exactly "wayland".
  bool is_x11();

 private:
  std::function<std::string()> detect_;
  std::once_flag once_;
  bool x11_ = true;
};

// False only when the first detection of this process said exactly "wayland"; every later call
// gives the same answer without running anything.
bool is_x11();

}  // namespace base::platform::linux

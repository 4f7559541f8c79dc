#pragma once

// Starting this program as the desktop user from a root process, and the account test that
// tells whether the program runs as a service account without a login shell.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/process.h"
#include "libs/base/result.h"
#include "src/ipc/ipc_auth.h"

namespace libquorvane::platform::linux {

// The only variables the started program gets: the desktop session's display, runtime folder
// and session bus, as that session has them (never our own environment as a whole).
inline constexpr std::array<std::string_view, 4> kSessionEnvNames = {
    "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

inline constexpr const char* kFlatpakMarker = "/.flatpak-info";

// A login shell that means "no login".
bool is_nologin_shell(std::string_view shell);
// False under Flatpak (`flatpak_marker` exists); otherwise whether the account `uid` has
// "/bin/false" or "/usr/sbin/nologin" as its shell.
bool is_nologin_shell_user_of(std::uint32_t uid,
                              const std::filesystem::path& flatpak_marker = kFlatpakMarker);
// The same for the account this process runs as (a server run by the display manager's greeter
// account; the connection waits with its manager link while so, and offers the logon-screen
// password). A server run as root is not, whoever sits at the desktop.
bool is_nologin_shell_user();
// The same for the active desktop user that `desktop` names (false when there is none): no
// sound is captured from a desktop such an account holds.
bool is_desktop_user_nologin_shell(ipc::DesktopSessionSource& desktop);

// A name a process environment may hold: a letter or "_", then letters, digits and "_".
bool is_valid_env_key(std::string_view key);

// The session variables of the desktop user `uid`, read from the environment of that user's
// session processes under `proc_root`: the lowest pid of the user whose environment names a
// display (DISPLAY or WAYLAND_DISPLAY) gives all four. Where it names no runtime folder,
// `run_user_root`/<uid> stands in when it is a folder; where it names no session bus, the bus
// socket "bus" in the runtime folder when it exists.
std::map<std::string, std::string> desktop_session_env(
    std::uint32_t uid, const std::filesystem::path& proc_root = "/proc",
    const std::filesystem::path& run_user_root = "/run/user");

// The desktop's users as a start through sudo asks for them.
class DesktopUsers {
 public:
  virtual ~DesktopUsers() = default;
  // The active desktop user; none when there is none.
  virtual std::optional<std::uint32_t> desktop_uid() = 0;
  virtual std::optional<std::uint32_t> uid_of_name(const std::string& name) = 0;
  virtual std::optional<std::string> name_of_uid(std::uint32_t uid) = 0;
  // The variables of that user's desktop session (desktop_session_env).
  virtual std::map<std::string, std::string> session_env(std::uint32_t uid) = 0;
};

// This program's executable and the start of a process.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  virtual base::Result<std::filesystem::path> executable() = 0;
  virtual base::Result<pid_t> spawn(const std::vector<std::string>& argv,
                                    const base::ProcessOptions& options) = 0;
};

// This machine's answers: the active user `desktop` names (it outlives this), the user database
// and the session processes under /proc.
class MachineDesktopUsers : public DesktopUsers {
 public:
  explicit MachineDesktopUsers(ipc::DesktopSessionSource& desktop) : desktop_(desktop) {}
  std::optional<std::uint32_t> desktop_uid() override;
  std::optional<std::uint32_t> uid_of_name(const std::string& name) override;
  std::optional<std::string> name_of_uid(std::uint32_t uid) override;
  std::map<std::string, std::string> session_env(std::uint32_t uid) override;

 private:
  ipc::DesktopSessionSource& desktop_;
};

// The running executable; a child process of its own session.
class MachineProcessStarter : public ProcessStarter {
 public:
  base::Result<std::filesystem::path> executable() override;
  base::Result<pid_t> spawn(const std::vector<std::string>& argv,
                            const base::ProcessOptions& options) override;
};

// The command run_with_sudo_env starts: "sudo", "-E", "-u", the user, this program and `args`,
// with an environment that holds only the desktop session's variables and the valid entries
// of `extra_env` (an invalid key is skipped with a log line). Without `user`, the active
// desktop user; "No valid uid" when there is none (or the named user does not exist).
struct SudoCommand {
  std::vector<std::string> argv;
  base::ProcessOptions options;
};
base::Result<SudoCommand> sudo_command(const std::vector<std::string>& args,
                                       const std::optional<std::string>& user,
                                       const std::map<std::string, std::string>& extra_env,
                                       DesktopUsers& users, ProcessStarter& starter);

// Starts the program through sudo as that user (argument vector only, never a shell); the
// child's pid.
base::Result<pid_t> run_with_sudo_env(const std::vector<std::string>& args,
                                      const std::optional<std::string>& user,
                                      const std::map<std::string, std::string>& extra_env,
                                      DesktopUsers& users, ProcessStarter& starter);

}  // namespace libquorvane::platform::linux

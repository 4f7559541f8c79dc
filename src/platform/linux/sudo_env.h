#pragma once

// Starting this program as the desktop user from a root process, and the account test that
// tells whether the program runs as a service account without a login shell.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/process.h"
#include "libs/base/result.h"
#include "src/ipc/ipc_auth.h"

namespace libquorvane::platform::linux {

// The only variables the started program gets: the desktop session's display with the key
// file the X server asks for, runtime folder and session bus, as that session has them (never our
// own environment as a whole).
inline constexpr std::array<std::string_view, 5> kSessionEnvNames = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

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

// A name the "env" form of a start through sudo may set: a letter or "_", then letters, digits
// and "_" ([A-Za-z_][A-Za-z0-9_]*).
bool is_valid_env_name(std::string_view name);

// The session variables of the desktop user `uid`, read from the environment of that user's
// session processes under `proc_root`: the lowest pid of the user whose environment names a
// display (DISPLAY or WAYLAND_DISPLAY) gives them all. Where it names no runtime folder,
// `run_user_root`/<uid> stands in when it is a folder; where it names no session bus, the bus
// socket "bus" in the runtime folder when it exists.
std::map<std::string, std::string> desktop_session_env(
    std::uint32_t uid, const std::filesystem::path& proc_root = "/proc",
    const std::filesystem::path& run_user_root = "/run/user");

// A user as a start through sudo names it: the user id as decimal text and the login name.
struct UserPair {
  std::string uid;
  std::string name;
  bool operator==(const UserPair&) const = default;
};

// Environment pairs, in the order they are given to the started program.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Reads the active user pair the system service keeps while it tracks a desktop session; none in
// every other process.
using ActiveUserLookup = std::function<std::optional<UserPair>()>;

// The desktop's users as a start through sudo asks for them.
class DesktopUsers {
 public:
  virtual ~DesktopUsers() = default;
  // The user a start without a named user runs as: the cached active user, else the user of the
  // session the login manager selects (greeters on Wayland passed over); two empty texts when
  // there is none.
  virtual UserPair active_user_for_sudo() = 0;
  // The variables of that user's desktop session (desktop_session_env).
  virtual std::map<std::string, std::string> session_env(std::uint32_t uid) = 0;
};

// Whether "sudo -E" keeps the caller's environment, as `run` finds it: false unless
// `effective_user` is "root" and "sudo -n -E env" prints the probe variable back. `run` is
// base::run_process on the machine.
using ProbeRun = std::function<base::Result<base::ProcessOutput>(const std::vector<std::string>&,
                                                                 const base::ProcessOptions&)>;
bool probe_sudo_e_preserves_env(const std::optional<std::string>& effective_user,
                                const ProbeRun& run);
// The probe on this machine, run by the first caller (later and concurrent callers get its
// answer): a change of the sudo policy takes effect at the next start of the process.
bool sudo_e_preserves_env();

// This program's executable and the start of a process.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  virtual base::Result<std::filesystem::path> executable() = 0;
  virtual base::Result<pid_t> spawn(const std::vector<std::string>& argv,
                                    const base::ProcessOptions& options) = 0;
  // Which of the two sudo command forms applies (sudo_e_preserves_env on the machine).
  virtual bool sudo_preserves_env() { return sudo_e_preserves_env(); }
};

// This machine's answers: `cached` (none when not given), the login manager, and the session
// processes under /proc.
class MachineDesktopUsers : public DesktopUsers {
 public:
  explicit MachineDesktopUsers(ActiveUserLookup cached = {}) : cached_(std::move(cached)) {}
  UserPair active_user_for_sudo() override;
  std::map<std::string, std::string> session_env(std::uint32_t uid) override;

 private:
  ActiveUserLookup cached_;
};

// The running executable; a child process with the standard streams inherited.
class MachineProcessStarter : public ProcessStarter {
 public:
  base::Result<std::filesystem::path> executable() override;
  base::Result<pid_t> spawn(const std::vector<std::string>& argv,
                            const base::ProcessOptions& options) override;
};

// The runtime-folder word both command forms carry: "XDG_RUNTIME_DIR=/run/user/<uid>".
std::string xdg_runtime_word(std::string_view uid);

// The sudo command that starts `program` with `args` as `user`, argument vector only (no shell
// ever sees a word). With `preserves_env` ("sudo -E" keeps what it is given) the `env` pairs go
// into sudo's environment: "sudo -E XDG_RUNTIME_DIR=... -u <name> <program as UTF-8, else empty>
// <args>"; otherwise they become words of "env": "sudo -u <name> -- env XDG_RUNTIME_DIR=...
// NAME=VALUE... <program bytes> <args>", a pair whose name is_valid_env_name rejects left out
// with a warning. In both forms sudo itself sees nothing else of this process's environment but
// PATH and the locale.
struct SudoCommand {
  std::vector<std::string> argv;
  base::ProcessOptions options;
};
SudoCommand sudo_command(bool preserves_env, const UserPair& user,
                         const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvPairs& env);

// Starts the program with `args` through sudo as `user` (else users.active_user_for_sudo()),
// with that user's session variables and `extra` (the form starter.sudo_preserves_env()
// chooses); the child's pid, not waited for. "No valid uid" when there is no user id.
base::Result<pid_t> run_with_sudo_env(
    const std::vector<std::string>& args, const std::optional<UserPair>& user,
    const std::optional<std::pair<std::string, std::string>>& extra, DesktopUsers& users,
    ProcessStarter& starter);

// The value of `name` in a process environment file (/proc/<pid>/environ), read up to the
// kernel's bound; none when the file cannot be read or does not hold the name.
std::optional<std::string> environ_file_value(const std::filesystem::path& environ_file,
                                              std::string_view name);

}  // namespace libquorvane::platform::linux

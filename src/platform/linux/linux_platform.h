#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/proc_snapshot.h"

// The few facts about the machine and the running program that the roles' start-up asks for.
namespace libquorvane::platform::linux {

// The running executable's path is valid UTF-8 and begins with "/usr" or "/nix/store".
bool is_installed_location();
bool is_installed_path(const std::filesystem::path& exe);

// The display server of this session (base::platform::linux::detect_display_server):
// QUORVANE_FORCED_DISPLAY_SERVER when set, then XDG_SESSION_TYPE ("x11", "wayland", ...), "x11"
// when neither is set.
std::string display_server();

// The effective user's login name; "Unknown" when the user database has no entry.
std::string effective_username();
bool is_root();

// The custom client settings make this an outgoing-only client ("conn-type" = "outgoing").
bool is_outgoing_only();
// The same settings make this an installation that only accepts connections ("conn-type" =
// "incoming", exactly): the controlling side then refuses to connect ("Incoming only mode").
bool is_incoming_only();

// "systemctl" with `args`, standard input closed and output discarded; true on exit status 0.
bool run_systemctl(const std::vector<std::string>& args);
// The same run's exit status; none when systemctl could not be started or was killed.
std::optional<int> systemctl_status(const std::vector<std::string>& args);

// Whether `info` runs the executable `self_exe` with the role `first_arg`. Executables compare
// as paths in lower case, links resolved (the process's real executable; when that cannot be
// read, its argv[0]). The role is the second word of its command line; an empty `first_arg`
// asks for a process without a role: no second word, or one that does not begin with "--".
bool is_program_process(const base::platform::ProcessRecord& info,
                        const std::filesystem::path& self_exe, std::string_view first_arg);

// Over a given process table: a process other than `self_pid` that is_program_process accepts,
// of the user `self_uid` when `same_user` (a process without a uid then matches only when
// `self_uid` is absent too). The first one found decides.
bool check_process_in(const std::vector<base::platform::ProcessRecord>& table,
                      const std::filesystem::path& self_exe, pid_t self_pid,
                      std::optional<std::uint32_t> self_uid, std::string_view first_arg,
                      bool same_user);

// Another process of this program runs with the role `first_arg` ("" for the main window: no
// role argument), of the current user when `same_user`. Reads a fresh process table.
bool check_process(std::string_view first_arg, bool same_user);

// Ends this user's other tray processes of this program ("pkill" with a pattern anchored to our
// executable, so that no other command line can match).
void stop_user_trays();
// The pkill arguments stop_user_trays uses for an executable path.
std::vector<std::string> tray_pkill_arguments(const std::filesystem::path& exe);

// The real user's home directory from the user database, when it is a directory.
std::optional<std::filesystem::path> trusted_home_dir();

// Deletes ~/.config/autostart/<app name>.desktop of the real user.
void remove_autostart_entry();

}  // namespace libquorvane::platform::linux

#pragma once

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

// The display server of this session: XDG_SESSION_TYPE ("x11", "wayland", ...), "x11" when it
// is not set.
std::string display_server();

// The effective user's login name; "Unknown" when the user database has no entry.
std::string effective_username();
bool is_root();

// The custom client settings make this an outgoing-only client ("conn-type" = "outgoing").
bool is_outgoing_only();

// "systemctl" with `args`, standard input closed and output discarded; true on exit status 0.
bool run_systemctl(const std::vector<std::string>& args);

// Whether `info` is another instance of the executable `self_exe` started with `first_arg`:
// its real executable is ours (or, when that cannot be read, its argv[0] names our file) and
// its first argument is exactly `first_arg`.
bool is_program_process(const base::platform::ProcessRecord& info,
                        const std::filesystem::path& self_exe, std::string_view first_arg);

// Another process of this program runs with `first_arg` (of the current user when
// `same_user`).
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

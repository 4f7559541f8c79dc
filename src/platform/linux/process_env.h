#pragma once

// The desktop session's variables as the session's own processes hold them: the system service
// runs outside every session and takes DISPLAY, XAUTHORITY, WAYLAND_DISPLAY and the session bus
// from the newest process of the session's user whose command line matches a name.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::platform::linux {

// A user id text as the login manager lists it: unsigned 32-bit decimal, a leading "+" allowed.
std::optional<std::uint32_t> parse_uid_text(std::string_view text);

// Each of `keys` with its value in the environment of the process with the highest id that user
// `uid` owns and runs as its real user (a set-user-ID program another user started is owned by
// the program's owner) whose command line (NULs as blanks) matches `pattern` (unanchored) and does
// not contain "grep"; "" for a key it does not hold, and for every key when no process matches, the
// user id is no number or the pattern does not compile. `proc` is the folder laid out as /proc.
std::map<std::string, std::string> get_env_of_user_process(
    std::string_view uid, std::string_view pattern, const std::vector<std::string>& keys,
    const std::filesystem::path& proc = "/proc");

// The same for the user's desktop portal, with its Wayland display, session bus, X display and
// X authority.
std::map<std::string, std::string> get_portal_env(std::string_view uid,
                                                  const std::filesystem::path& proc = "/proc");

// Whether an Xwayland server runs for `uid` (owned by it and run by it as its real user; for
// anybody when none is given).
bool xwayland_runs_for_uid(std::optional<std::uint32_t> uid,
                           const std::filesystem::path& proc = "/proc");

}  // namespace libquorvane::platform::linux

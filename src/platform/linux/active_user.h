#pragma once

// The name of the user who sits at the desktop, asked by many parts of the program. The root
// service publishes the user of the session it tracks in a process-wide cache; every other
// process leaves the cache empty and asks the login manager.

#include <filesystem>
#include <optional>
#include <string>

#include "libs/base/platform/linux/display_server.h"
#include "src/platform/linux/desktop_session.h"

namespace libquorvane::platform::linux {

struct CachedActiveUser {
  std::string uid;
  std::string username;
};

// A copy of the cached user; none when nothing is cached.
std::optional<CachedActiveUser> get_cached_active_user();
// The watch loop's publication after each refresh: the session's user when both its uid and its
// name are known, else nothing.
void set_cached_active_user(const DesktopSession& session);

// The active desktop user's name; possibly empty. Inside Flatpak (`flatpak_marker` exists) the
// effective user; else the cached user; else the user of the seat0 session `sessions` chooses,
// a Wayland login screen passed over. May run loginctl.
std::string get_active_username(base::platform::linux::LoginSessions& sessions,
                                const std::filesystem::path& flatpak_marker = "/.flatpak-info");
// The same with the machine's own loginctl.
std::string get_active_username();

}  // namespace libquorvane::platform::linux

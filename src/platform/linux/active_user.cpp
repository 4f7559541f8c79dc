#include "src/platform/linux/active_user.h"

#include <mutex>
#include <system_error>

#include "libs/base/platform/user_database.h"

namespace libquorvane::platform::linux {
namespace {

struct ActiveUserCache {
  std::mutex mutex;
  std::optional<CachedActiveUser> user;
};

ActiveUserCache& cache() {
  static ActiveUserCache instance;
  return instance;
}

}  // namespace

std::optional<CachedActiveUser> get_cached_active_user() {
  std::lock_guard lock(cache().mutex);
  return cache().user;
}

void set_cached_active_user(const DesktopSession& session) {
  std::optional<CachedActiveUser> user;
  if (!session.uid.empty() && !session.username.empty())
    user = CachedActiveUser{session.uid, session.username};
  std::lock_guard lock(cache().mutex);
  cache().user = std::move(user);
}

std::string get_active_username(base::platform::linux::LoginSessions& sessions,
                                const std::filesystem::path& flatpak_marker) {
  std::error_code ec;
  if (std::filesystem::exists(flatpak_marker, ec)) {
    std::string name = base::platform::effective_user_name().value_or("Unknown");
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
  }
  // Copied out under the lock: the look-up below may run commands.
  if (auto cached = get_cached_active_user()) return cached->username;
  return sessions.get_seat0_session_values({2}, true)[0];
}

std::string get_active_username() {
  static base::platform::linux::LoginSessions sessions(
      base::platform::linux::system_command_runner());
  return get_active_username(sessions);
}

}  // namespace libquorvane::platform::linux

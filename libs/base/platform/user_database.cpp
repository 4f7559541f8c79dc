#include "libs/base/platform/user_database.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace base::platform {
namespace {

// An entry with a very long field (a home on a deep path, a long GECOS text) needs a bigger
// buffer than the usual size; past this it is taken as unreadable.
constexpr std::size_t kMaxBuffer = 1 << 20;

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

template <class Lookup>
std::optional<UserEntry> look_up(Lookup lookup) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 16384 ? static_cast<std::size_t>(hint) : 16384;
  std::vector<char> buf;
  for (;;) {
    buf.resize(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && size < kMaxBuffer) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserEntry{text_or_empty(found->pw_name), static_cast<std::uint32_t>(found->pw_uid),
                     text_or_empty(found->pw_dir), text_or_empty(found->pw_shell),
                     static_cast<std::uint32_t>(found->pw_gid)};
  }
}

}  // namespace

std::optional<UserEntry> user_by_uid(std::uint32_t uid) {
  return look_up([uid](passwd* entry, char* buf, std::size_t size, passwd** found) {
    return ::getpwuid_r(static_cast<uid_t>(uid), entry, buf, size, found);
  });
}

std::optional<UserEntry> user_by_name(std::string_view name) {
  // A name with a NUL in it would be cut short there and find another user.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(name);
  return look_up([&text](passwd* entry, char* buf, std::size_t size, passwd** found) {
    return ::getpwnam_r(text.c_str(), entry, buf, size, found);
  });
}

std::optional<std::string> effective_user_name() {
  auto entry = user_by_uid(static_cast<std::uint32_t>(::geteuid()));
  if (!entry) return std::nullopt;
  return std::move(entry->name);
}

}  // namespace base::platform

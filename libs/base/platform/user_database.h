#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The system's user database (passwd), read only through the reentrant calls, so that any thread
// may ask at any time.
namespace base::platform {

struct UserEntry {
  std::string name;
  std::uint32_t uid = 0;
  std::string home;       // empty when the entry names none
  std::string shell;      // empty when the entry names none
  std::uint32_t gid = 0;  // the primary group
};

// Nothing when the database has no such user or cannot be read.
std::optional<UserEntry> user_by_uid(std::uint32_t uid);
std::optional<UserEntry> user_by_name(std::string_view name);

// The login name of the effective user.
std::optional<std::string> effective_user_name();

}  // namespace base::platform

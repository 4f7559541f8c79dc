#include "src/platform/linux/active_user.h"

#include <pwd.h>
#include <unistd.h>

namespace libquorvane::platform::linux {

std::string get_active_username() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

}  // namespace libquorvane::platform::linux

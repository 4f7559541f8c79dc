#include "libs/vqz_common/config/app_name.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "libs/base/platform/user_database.h"

namespace vqz_common::config {
namespace {

std::shared_mutex& name_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::string& name_storage() {
  static std::string name = "Quorvane";
  return name;
}

}  // namespace

std::string app_name() {
  std::shared_lock lock(name_lock());
  return name_storage();
}

void set_app_name(std::string name) {
  std::unique_lock lock(name_lock());
  name_storage() = std::move(name);
}

std::filesystem::path patch_root_home(const std::filesystem::path& path) {
  if (path != "/root") return path;
  auto user = base::platform::effective_user_name();
  if (!user || user->empty() || *user == "root") return path;
  auto entry = base::platform::user_by_name(*user);
  if (!entry) return std::filesystem::path("/home") / *user;
  return std::filesystem::path(entry->home);
}

}  // namespace vqz_common::config

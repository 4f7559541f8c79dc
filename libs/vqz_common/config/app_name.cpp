#include "libs/vqz_common/config/app_name.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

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

std::optional<passwd> lookup(uid_t uid, const char* name, std::vector<char>& buf) {
  passwd entry{};
  passwd* found = nullptr;
  buf.assign(16384, '\0');
  int rc = name ? ::getpwnam_r(name, &entry, buf.data(), buf.size(), &found)
                : ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) return std::nullopt;
  return entry;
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
  std::vector<char> buf;
  auto self = lookup(::geteuid(), nullptr, buf);
  if (!self || self->pw_name == nullptr) return path;
  std::string user = self->pw_name;
  if (user.empty() || user == "root") return path;
  std::vector<char> buf2;
  auto entry = lookup(0, user.c_str(), buf2);
  if (!entry) return std::filesystem::path("/home") / user;
  return entry->pw_dir ? std::filesystem::path(entry->pw_dir) : std::filesystem::path();
}

}  // namespace vqz_common::config

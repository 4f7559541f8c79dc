#include "libs/vqz_common/config/config_settings.h"

#include <mutex>

#include "libs/vqz_common/config/store_records.h"

namespace vqz_common::config {

std::optional<std::string> SettingsMap::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::string SettingsMap::value(std::string_view key) const { return get(key).value_or(""); }

bool SettingsMap::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return map_.contains(std::string(key));
}

bool SettingsMap::holds(std::string_view key, std::string_view value) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(std::string(key));
  return it != map_.end() && it->second == value;
}

void SettingsMap::insert(std::string key, std::string value) {
  std::unique_lock lock(mutex_);
  map_.insert_or_assign(std::move(key), std::move(value));
}

void SettingsMap::erase(std::string_view key) {
  std::unique_lock lock(mutex_);
  map_.erase(std::string(key));
}

void SettingsMap::clear() {
  std::unique_lock lock(mutex_);
  map_.clear();
}

StringMap SettingsMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return map_;
}

bool SettingsMap::empty() const {
  std::shared_lock lock(mutex_);
  return map_.empty();
}

#define PELVANTOR_SETTINGS_MAP(name) \
  SettingsMap& name() {              \
    static SettingsMap map;          \
    return map;                      \
  }
PELVANTOR_SETTINGS_MAP(override_settings)
PELVANTOR_SETTINGS_MAP(default_settings)
PELVANTOR_SETTINGS_MAP(override_local_settings)
PELVANTOR_SETTINGS_MAP(default_local_settings)
PELVANTOR_SETTINGS_MAP(override_display_settings)
PELVANTOR_SETTINGS_MAP(default_display_settings)
PELVANTOR_SETTINGS_MAP(builtin_settings)
PELVANTOR_SETTINGS_MAP(custom_client_settings)
PELVANTOR_SETTINGS_MAP(hard_settings)
#undef PELVANTOR_SETTINGS_MAP

std::string read_builtin_setting(std::string_view key) { return builtin_settings().value(key); }

bool builtin_setting_is(std::string_view key, std::string_view expected) {
  return builtin_settings().holds(key, expected);
}

bool is_option_fixed(std::string_view key) {
  return override_display_settings().contains(key) || override_local_settings().contains(key) ||
         override_settings().contains(key);
}

void store_records::empty_settings_maps() {
  for (SettingsMap* m :
       {&override_settings(), &default_settings(), &override_local_settings(),
        &default_local_settings(), &override_display_settings(), &default_display_settings(),
        &builtin_settings(), &custom_client_settings(), &hard_settings()})
    m->clear();
}

}  // namespace vqz_common::config

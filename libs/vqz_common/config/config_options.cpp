#include "libs/vqz_common/config/config_options.h"

#include <mutex>
#include <shared_mutex>

#include "libs/vqz_common/config/config2.h"

namespace vqz_common::config {
namespace {

std::optional<std::string> find_in(const StringMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> get_option_layered(const StringMap& override_map,
                                              const StringMap& stored, const StringMap& default_map,
                                              std::string_view key) {
  if (auto v = find_in(override_map, key)) return v;
  if (auto v = find_in(stored, key)) return v;
  return find_in(default_map, key);
}

std::optional<std::string> get_option_layered(const SettingsMap& override_map,
                                              const StringMap& stored,
                                              const SettingsMap& default_map,
                                              std::string_view key) {
  std::shared_lock over(override_map.mutex());
  std::shared_lock def(default_map.mutex());
  return get_option_layered(override_map.unlocked(), stored, default_map.unlocked(), key);
}

std::string get_option(std::string_view key) {
  std::string out;
  // Lock order: Config2, override settings, default settings.
  with_config2_read([&](const Config2& c) {
    out = get_option_layered(override_settings(), c.options, default_settings(), key).value_or("");
  });
  return out;
}

StringMap get_options() {
  StringMap out = default_settings().snapshot();
  with_config2_read([&](const Config2& c) {
    for (const auto& [k, v] : c.options) out.insert_or_assign(k, v);
  });
  for (auto& [k, v] : override_settings().snapshot()) out.insert_or_assign(k, std::move(v));
  return out;
}

bool is_option_can_save(const StringMap& override_map, std::string_view key,
                        const StringMap& default_map, std::string_view value) {
  if (override_map.contains(std::string(key))) return false;
  auto it = default_map.find(std::string(key));
  return !(it != default_map.end() && it->second == value);
}

bool is_option_can_save(const SettingsMap& override_map, std::string_view key,
                        const SettingsMap& default_map, std::string_view value) {
  // Each map under its own read lock, one after the other; none is held afterwards.
  if (override_map.contains(key)) return false;
  return !default_map.holds(key, value);
}

void set_option(std::string key, std::string value) {
  bool save = is_option_can_save(override_settings(), key, default_settings(), value);
  with_config2_write([&](Config2& c) {
    if (!save || value.empty()) return c.options.erase(key) > 0;
    auto it = c.options.find(key);
    if (it != c.options.end() && it->second == value) return false;
    c.options.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

void set_options(StringMap options) {
  std::erase_if(options, [](const auto& e) {
    return !is_option_can_save(override_settings(), e.first, default_settings(), e.second);
  });
  with_config2_write([&](Config2& c) {
    if (c.options == options) return false;
    c.options = std::move(options);
    return true;
  });
}

bool option_to_bool(std::string_view key, std::string_view value) {
  bool off_by_default = key.starts_with("allow-") || key == "stop-service" ||
                        key == "direct-server" || key == "force-always-relay";
  if (off_by_default) return value == "Y";
  return value != "N";
}

bool get_bool_option(std::string_view key) { return option_to_bool(key, get_option(key)); }

}  // namespace vqz_common::config

#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vqz_common::config {

using StringMap = std::unordered_map<std::string, std::string>;

// A process-wide text map behind its own reader-writer lock. Filled once by the start-up code,
// read by the option layers afterwards.
class SettingsMap {
 public:
  std::optional<std::string> get(std::string_view key) const;
  // The empty text when absent.
  std::string value(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Whether the map holds `key` with exactly `value`.
  bool holds(std::string_view key, std::string_view value) const;
  void insert(std::string key, std::string value);
  void erase(std::string_view key);
  void clear();
  StringMap snapshot() const;
  bool empty() const;

  // For callers that must keep one lock across several steps (lock order: record, override,
  // default).
  std::shared_mutex& mutex() const { return mutex_; }
  const StringMap& unlocked() const { return map_; }
  StringMap& unlocked() { return map_; }

 private:
  mutable std::shared_mutex mutex_;
  StringMap map_;
};

// The maps of the main options, the local options, the per-peer display options, the build's
// switches and the vendor's custom-client values; each created empty on first use.
SettingsMap& override_settings();
SettingsMap& default_settings();
SettingsMap& override_local_settings();
SettingsMap& default_local_settings();
SettingsMap& override_display_settings();
SettingsMap& default_display_settings();
SettingsMap& builtin_settings();
SettingsMap& custom_client_settings();
// "password" and "salt": a permanent password fixed by the build. Empty unless a deployment
// sets one; a warning is logged at start when it does.
SettingsMap& hard_settings();

// The value of a built-in switch ("" when absent).
std::string read_builtin_setting(std::string_view key);
// Whether the built-in switch `key` is exactly `expected` (case-sensitive, whole text).
bool builtin_setting_is(std::string_view key, std::string_view expected);

// Whether the user cannot change `key`: an override map (display, local or main) holds it.
bool is_option_fixed(std::string_view key);

}  // namespace vqz_common::config

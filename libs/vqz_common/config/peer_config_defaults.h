#pragma once

// The user's default peer settings: what a peer's settings take where the peer's own file says
// nothing. One TOML file (application name + "_default.toml") that this program only reads,
// re-read at most once a second while it is asked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_settings.h"

namespace vqz_common::config {

struct UserDefaultConfig {
  StringMap options;
  bool operator==(const UserDefaultConfig&) const = default;
};

// The file's "options" table; the empty record when the file is missing (silently) or unusable
// (logged "Failed to load config '{}': {}").
UserDefaultConfig load_user_default_config();
// The record of a file's text: its "options" table of texts (other values dropped one by one);
// a syntax error or an "options" that is no table is kBadToml.
FileResult<UserDefaultConfig> parse_user_default_config(std::string_view text);

// The lookup with its own record and clock: the record is loaded on first use and again when
// more than one second has passed since the last load; lookups are serialised.
class UserDefaultStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Load = std::function<UserDefaultConfig()>;

  explicit UserDefaultStore(Clock clock = std::chrono::steady_clock::now,
                            Load load = load_user_default_config);

  // The user default of `key`, never failing: the display-settings override map, then the
  // file's options, then the display-settings default map, checked against the key's accepted
  // values or range ("view_style", "custom-fps", ...); the empty text when nothing holds a key
  // without a rule.
  std::string get(std::string_view key);
  // The next lookup loads the file again.
  void reset();

 private:
  Clock clock_;
  Load load_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point loaded_at_{};
  UserDefaultConfig config_;
};

// The process-wide store's lookup.
std::string user_default_get(std::string_view key);

// A decimal signed 32-bit integer with an optional leading "+" or "-", nothing else.
std::optional<int32_t> parse_decimal_i32(std::string_view text);
// A decimal floating-point number (an exponent and a leading "+" allowed); nullopt otherwise.
std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace vqz_common::config

#include "libs/vqz_common/config/peer_config_defaults.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/store_records.h"

namespace vqz_common::config {
namespace {

std::optional<std::string> layered(const StringMap& options, std::string_view key) {
  // Lock order: the store (held by the caller), then the override map, then the default map.
  return get_option_layered(override_display_settings(), options, default_display_settings(), key);
}

std::string choice(const StringMap& options, std::string_view key, std::string_view fallback,
                   std::initializer_list<std::string_view> accepted) {
  auto value = layered(options, key);
  if (value) {
    for (auto a : accepted) {
      if (*value == a) return *value;
    }
  }
  return std::string(fallback);
}

std::string number(const StringMap& options, std::string_view key, double fallback, double min,
                   double max) {
  double n = fallback;
  if (auto value = layered(options, key)) {
    auto parsed = parse_decimal_number(*value);
    if (parsed && *parsed >= min && *parsed <= max) n = *parsed;
  }
  // The shortest text that reads back as the same number; within the ranges never an exponent.
  return fmt::format("{}", n);
}

std::string integer(const StringMap& options, std::string_view key, int32_t min, int32_t max) {
  int32_t n = 100;
  if (auto value = layered(options, key)) {
    auto parsed = parse_decimal_i32(*value);
    if (parsed && *parsed >= min && *parsed <= max) n = *parsed;
  }
  return std::to_string(n);
}

std::string rule(const StringMap& options, std::string_view key) {
  if (key == "view_style") return choice(options, key, "original", {"adaptive"});
  if (key == "scroll_style") return choice(options, key, "scrollauto", {"scrolledge", "scrollbar"});
  if (key == "image_quality") return choice(options, key, "balanced", {"best", "low", "custom"});
  if (key == "codec-preference")
    return choice(options, key, "auto", {"vp8", "vp9", "av1", "h264", "h265"});
  if (key == "enable-file-copy-paste") return choice(options, key, "Y", {"N", ""});
  if (key == "custom_image_quality") return number(options, key, 50, 10, 4095);
  if (key == "custom-fps") return number(options, key, 30, 5, 120);
  if (key == "trackpad-speed") return integer(options, key, 10, 1000);
  if (key == "edge-scroll-edge-thickness") return integer(options, key, 20, 150);
  return layered(options, key).value_or("");
}

}  // namespace

std::optional<int32_t> parse_decimal_i32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range for a double: infinity or zero, which no range here accepts anyway.
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size()) return v;
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

FileResult<UserDefaultConfig> parse_user_default_config(std::string_view text) {
  auto table = parse_config_text(text);
  if (!table) return std::unexpected(table.error());
  UserDefaultConfig out;
  if (table->get("options") == nullptr) return out;
  auto options = toml_string_map(*table, "options");
  if (!options) return std::unexpected(ConfigFileError(ConfigFileError::Kind::kBadToml, "options"));
  for (auto& [k, v] : *options) out.options.emplace(k, std::move(v));
  return out;
}

UserDefaultConfig load_user_default_config() {
  const auto path = config_path("_default");
  auto text = read_config_file(path);
  auto config = text ? parse_user_default_config(*text)
                     : FileResult<UserDefaultConfig>(std::unexpected(text.error()));
  if (!config) {
    // Not ours to repair: this program never writes the file.
    log_read_failure(path, config.error());
    return {};
  }
  return std::move(*config);
}

UserDefaultStore::UserDefaultStore(Clock clock, Load load)
    : clock_(std::move(clock)), load_(std::move(load)) {}

std::string UserDefaultStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (!loaded_ || now - loaded_at_ > std::chrono::seconds(1)) {
    config_ = load_();
    loaded_at_ = clock_();
    loaded_ = true;
  }
  return rule(config_.options, key);
}

void UserDefaultStore::reset() {
  std::lock_guard lock(mutex_);
  loaded_ = false;
  config_ = {};
}

namespace {

UserDefaultStore& process_store() {
  static UserDefaultStore store;
  return store;
}

}  // namespace

std::string user_default_get(std::string_view key) { return process_store().get(key); }

void store_records::forget_user_default_store() { process_store().reset(); }

}  // namespace vqz_common::config

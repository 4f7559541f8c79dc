#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/vqz_common/config/config_settings.h"

namespace vqz_common::config {

// The value of an option: override settings, then the options stored in Config2, then the
// default settings; "" when none holds the key.
std::string get_option(std::string_view key);

// The look-up shared with the local options: the first map that holds the key.
std::optional<std::string> get_option_layered(const StringMap& override_map,
                                              const StringMap& stored, const StringMap& default_map,
                                              std::string_view key);

// The same look-up over the process-wide maps: the caller holds the stored record's read lock,
// the override and then the default map's read lock are taken here, in that order, and all are
// held until the value is copied.
std::optional<std::string> get_option_layered(const SettingsMap& override_map,
                                              const StringMap& stored,
                                              const SettingsMap& default_map, std::string_view key);

// Defaults overlaid with the stored options overlaid with the overrides.
StringMap get_options();

// False when the override map fixes the key or the default map holds exactly this value.
bool is_option_can_save(const StringMap& override_map, std::string_view key,
                        const StringMap& default_map, std::string_view value);

// is_option_can_save over the process-wide maps, each read under its own lock in turn.
bool is_option_can_save(const SettingsMap& override_map, std::string_view key,
                        const SettingsMap& default_map, std::string_view value);

// Stores (or, for "" and for values that need not be stored, removes) one option; the file is
// written only when the stored options changed.
void set_option(std::string key, std::string value);
// Replaces all stored options by `options` after dropping what need not be stored.
void set_options(StringMap options);

// "allow-*", "stop-service", "direct-server", "force-always-relay": on only for "Y"; every other
// key is on unless exactly "N".
bool option_to_bool(std::string_view key, std::string_view value);
bool get_bool_option(std::string_view key);

}  // namespace vqz_common::config

#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace libquorvane::common {

// The canonical keys of each kind of setting (some with underscores, some with dashes).
const std::vector<std::string>& display_setting_keys();
const std::vector<std::string>& local_setting_keys();
const std::vector<std::string>& setting_keys();
const std::vector<std::string>& builtin_setting_keys();

// Dash form of a key -> its canonical form.
using KeyLookup = std::unordered_map<std::string, std::string>;
KeyLookup make_key_lookup(const std::vector<std::string>& keys);

struct KeyLookups {
  KeyLookup display;
  KeyLookup local;
  KeyLookup main;
  KeyLookup builtin;
};
KeyLookups make_key_lookups();

// Sorts one settings object of the custom client configuration into the default maps
// (`override_flag` false) or the override maps (true); built-in keys go to the built-in map in
// both cases. Anything that is not an object, and every value that is not a string, is ignored.
void apply_builtin_settings(const nlohmann::json& settings, const KeyLookups& lookups,
                            bool override_flag);

// Whether a one-shot command changes settings.
bool is_settings_command(std::string_view first_arg, bool has_args);
// Settings are locked by the custom client configuration and the build does not exempt the
// command line.
bool command_line_settings_blocked();

}  // namespace libquorvane::common

#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/vqz_common/config/config_file.h"

namespace vqz_common::config {

// The most segments one key may have ("a.b.c" has three, a table header counts alike). Our
// records nest two deep; the reader walks nested tables by recursion, so a file of a few
// hundred kilobytes of dots would otherwise exhaust the stack.
inline constexpr std::size_t kMaxKeySegments = 64;

// The text of a configuration file as a table (a leading byte-order mark is skipped, an empty
// text is an empty table; a syntax error, a key given twice or a key of more than
// kMaxKeySegments segments is kBadToml).
FileResult<toml::table> parse_config_text(std::string_view text);
// read_config_file and parse_config_text.
FileResult<toml::table> load_config_table(const std::filesystem::path& path);

// TOML text in the order the caller emits it (toml++ sorts keys, the files keep declaration
// order). Pretty form: arrays across lines with four spaces and a trailing comma, strings as
// literal strings where their content allows, keys quoted unless bare-key safe.
class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  void integer(std::string_view key, int64_t value);
  void string_array(std::string_view key, const std::vector<std::string>& values);
  void integer_array(std::string_view key, const std::vector<int64_t>& values);
  // An array of byte arrays (the key pair form).
  void byte_arrays(std::string_view key, const std::vector<std::vector<uint8_t>>& values);
  // An array of rows, each an array of integers and strings, laid out like byte_arrays.
  using Scalar = std::variant<int64_t, std::string>;
  void rows(std::string_view key, const std::vector<std::vector<Scalar>>& rows);
  // One inline table of integers: `key = { w = 1920, h = 1080 }`.
  void inline_integers(std::string_view key,
                       const std::vector<std::pair<std::string, int64_t>>& fields);
  // Starts "[name]"; every later plain key belongs to it.
  void table(std::string_view name);
  // A whole string map as one table, entries sorted by key so equal maps give equal text.
  void string_table(std::string_view name, const std::map<std::string, std::string>& map);
  template <class Map>
  void string_table(std::string_view name, const Map& map) {
    string_table(name, std::map<std::string, std::string>(map.begin(), map.end()));
  }
  void bool_table(std::string_view name, const std::map<std::string, bool>& map);

  const std::string& text() const { return out_; }

  static std::string quote_key(std::string_view key);
  static std::string quote_string(std::string_view value);

 private:
  void line(std::string_view key, std::string_view rendered);
  std::string out_;
};

// Lenient field readers: nullopt when the key is absent or has another type.
std::optional<std::string> toml_string(const toml::table& table, std::string_view key);
std::optional<bool> toml_bool(const toml::table& table, std::string_view key);
// Integers outside the 32-bit signed range count as the wrong type.
std::optional<int32_t> toml_i32(const toml::table& table, std::string_view key);
std::optional<int64_t> toml_i64(const toml::table& table, std::string_view key);
// An array of strings; nullopt when any element is not a string.
std::optional<std::vector<std::string>> toml_string_array(const toml::table& table,
                                                          std::string_view key);
// A table of strings. Entries whose value is not a string are dropped one by one, so one bad
// value never empties the whole map; nullopt when the key is not a table.
std::optional<std::map<std::string, std::string>> toml_string_map(const toml::table& table,
                                                                  std::string_view key);
// Same for a table of booleans.
std::optional<std::map<std::string, bool>> toml_bool_map(const toml::table& table,
                                                         std::string_view key);

}  // namespace vqz_common::config

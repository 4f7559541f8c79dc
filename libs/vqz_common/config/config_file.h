#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vqz_common::config {

// Why one configuration file could not be read or written. The text is all a log line shows;
// the system or parser detail is kept for debugging only.
class ConfigFileError {
 public:
  enum class Kind {
    kBadToml = 0,
    kCreateDir = 1,
    kLoad = 2,
    kBadConfigDir = 3,
    kSerialize = 4,
    kWrite = 5,
    kRead = 6,
    kOpen = 7,
    kSetPermissions = 8,
  };

  ConfigFileError(Kind kind, std::string detail = {}, bool not_found = false)
      : kind_(kind), detail_(std::move(detail)), not_found_(not_found) {}

  Kind kind() const { return kind_; }
  // The inner system or parser error; never part of text().
  const std::string& detail() const { return detail_; }
  // A kLoad failure because the file does not exist (the normal first start).
  bool not_found() const { return not_found_; }
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
  bool not_found_ = false;
};

template <class T>
using FileResult = std::expected<T, ConfigFileError>;

// The base folder of configuration files (XDG_CONFIG_HOME when absolute, else ~/.config) joined
// with the project folder name (application name, white space removed, lower case). Empty when
// there is no home directory.
std::filesystem::path config_dir();

// config_dir() joined with `name`; empty when there is no configuration directory.
std::filesystem::path config_dir_path(std::string_view name);

// The file of the record with `suffix` ("" main, "2", "_local", ...): application name +
// suffix + ".toml" (an existing dot in the name is kept; ".toml" is always appended).
std::filesystem::path config_path(std::string_view suffix);

// Reads one configuration file as UTF-8 text.
FileResult<std::string> read_config_file(const std::filesystem::path& path);

// Writes `text` atomically (temporary file beside the target, mode 0600, rename). Missing
// parent folders are created with mode 0777 reduced by the umask.
FileResult<void> store_config_file(const std::filesystem::path& path, std::string_view text);

// Logs the standard line for a failed load ("Failed to load config '{}': {}") and, unless the
// file is simply missing (silent), moves the file aside (renamed with a time stamp) so that the
// defaults the caller falls back to never overwrite what it held.
void log_load_failure(const std::filesystem::path& path, const ConfigFileError& error);

// store_config_file to config_path(suffix); a failure is logged as
// "Failed to store {} config: {}" and not reported.
void store_record_text(std::string_view suffix, std::string_view text);

// Every record type R provides (the TOML forms live in its .cpp file):
//   static FileResult<R> from_toml(std::string_view text);  // lenient per its own rules
//   std::string to_toml() const;                            // declaration order
// and gets these two helpers.
template <class R>
R load_config_file(const std::filesystem::path& path) {
  auto text = read_config_file(path);
  if (!text) {
    log_load_failure(path, text.error());
    return R{};
  }
  auto record = R::from_toml(*text);
  if (!record) {
    log_load_failure(path, record.error());
    return R{};
  }
  return std::move(*record);
}

template <class R>
void store_record(const R& record, std::string_view suffix) {
  store_record_text(suffix, record.to_toml());
}

}  // namespace vqz_common::config

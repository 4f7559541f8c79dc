#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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
  // A read failure because the bytes are not UTF-8: a failure of the content.
  static ConfigFileError not_utf8() {
    ConfigFileError e(Kind::kRead, "not UTF-8");
    e.content_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  // The inner system or parser error; never part of text().
  const std::string& detail() const { return detail_; }
  // A kLoad failure because the file does not exist (the normal first start).
  bool not_found() const { return not_found_; }
  // The file was read but holds no valid record (bad TOML, not UTF-8, a value of the wrong
  // type). Every other failure (no free descriptor, an I/O error, not a regular file) says
  // nothing about what the file holds.
  bool content_failure() const { return kind_ == Kind::kBadToml || content_; }
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
  bool not_found_ = false;
  bool content_ = false;
};

template <class T>
using FileResult = std::expected<T, ConfigFileError>;

// The project folder name of an application name: white space removed, ASCII letters in lower
// case (alike in every locale, so that every process finds the same folder).
std::string config_folder_name(std::string_view app_name);
// The file name of a record of an application: the name, the suffix, ".toml".
std::string config_file_name(std::string_view app_name, std::string_view suffix);

// The base folder of configuration files (XDG_CONFIG_HOME when absolute, else ~/.config) joined
// with the project folder name (config_folder_name of the application name). Empty when there
// is no home directory.
std::filesystem::path config_dir();

// config_dir() joined with `name`; empty when there is no configuration directory.
std::filesystem::path config_dir_path(std::string_view name);

// The file of the record with `suffix` ("" main, "2", "_local", ...): application name +
// suffix + ".toml" (an existing dot in the name is kept; ".toml" is always appended).
std::filesystem::path config_path(std::string_view suffix);

// Which file a path names and when it was last replaced: a store renames a new file over the
// old one, so another process's store changes the stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
// nullopt when the path names nothing.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Larger configuration files are refused.
inline constexpr std::size_t kMaxConfigFileSize = 4 << 20;

// Reads one configuration file as UTF-8 text: regular files only (a FIFO or a device is
// refused, never waited on), at most kMaxConfigFileSize bytes. A missing file is kLoad with
// not_found(); every other failure of the open is kLoad, of the read kRead.
FileResult<std::string> read_config_file(const std::filesystem::path& path);

// Writes `text` atomically (temporary file beside the target, mode 0600, rename) under the
// configuration folder's lock. Missing parent folders are created owner-only (0700). Temporary
// files of this target left by writers that were killed are removed first.
// A text larger than kMaxConfigFileSize, which no reader would take back, is not written (kWrite);
// the file in place stays as it is.
FileResult<void> store_config_file(const std::filesystem::path& path, std::string_view text);

// Logs the standard line for a failed load ("Failed to load config '{}': {}"; a missing file is
// silent). A file whose content is bad is moved aside (renamed with a time stamp) so that the
// defaults the caller falls back to never overwrite what it held; a file that could not be read
// for another reason is left where it is.
void log_load_failure(const std::filesystem::path& path, const ConfigFileError& error);
// Moves a file whose content is bad aside ("<path>.broken-<time>"), so that what it held
// survives the defaults stored in its place; a failure is logged.
void set_aside_broken_file(const std::filesystem::path& path);
// The same line for a file that is not ours to repair: nothing is moved aside.
void log_read_failure(const std::filesystem::path& path, const ConfigFileError& error);

// store_config_file to config_path(suffix); a failure is logged as
// "Failed to store {} config: {}" and not reported.
void store_record_text(std::string_view suffix, std::string_view text);

// Every record type R provides (the TOML forms live in its .cpp file):
//   static FileResult<R> from_toml(std::string_view text);  // lenient per its own rules
//   std::string to_toml() const;                            // declaration order
// and gets the helpers below.

// The record in the file at `path`, or why it could not be had (reading or the content).
template <class R>
FileResult<R> read_record_file(const std::filesystem::path& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  return R::from_toml(*text);
}

// nullopt when the file exists but could not be read for a reason other than its content (the
// caller must then neither store nor generate anything in its place); the defaults when it is
// missing or its content is bad.
template <class R>
std::optional<R> load_record_file(const std::filesystem::path& path) {
  auto record = read_record_file<R>(path);
  if (!record) {
    log_load_failure(path, record.error());
    if (!record.error().not_found() && !record.error().content_failure()) return std::nullopt;
    return R{};
  }
  return std::move(*record);
}

// A record from a file that belongs to someone else (another installation or user): any failure
// is logged, and the file stays as it is.
template <class R>
std::optional<R> read_foreign_record_file(const std::filesystem::path& path) {
  auto record = read_record_file<R>(path);
  if (!record) {
    log_read_failure(path, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

// The record, or the defaults after any failure.
template <class R>
R load_config_file(const std::filesystem::path& path) {
  return load_record_file<R>(path).value_or(R{});
}

template <class R>
void store_record(const R& record, std::string_view suffix) {
  store_record_text(suffix, record.to_toml());
}

}  // namespace vqz_common::config

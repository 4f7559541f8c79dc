#include "libs/vqz_common/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "libs/base/atomic_file.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_folder_lock.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (auto entry = base::platform::user_by_uid(::geteuid()); entry && !entry->home.empty())
    return entry->home;
  return {};
}

std::string time_stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// "<name>.<random>.tmp" beside `path`: what an atomic write of `path` leaves when it is killed.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp"))
      continue;
    std::string_view middle(name);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - 4);
    if (middle.find('.') != std::string_view::npos) continue;
    std::error_code rm;
    if (it->symlink_status(rm).type() != std::filesystem::file_type::regular) continue;
    std::filesystem::remove(it->path(), rm);
  }
}

bool bare_key_byte(unsigned char c) {
  // Bytes above ASCII only stand outside strings and comments in keys; counting them as key
  // characters keeps a reader that takes Unicode keys from slipping past the count.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c >= 0x80;
}

// Whether a key of the text has more than `limit` segments. Segments are bare or quoted keys
// joined by dots, counted outside strings and comments; no value has more than two (1.5,
// 07:32:00.999), so only keys come near the limit. A string left open is the parser's to refuse.
bool has_key_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t chain = 0;  // segments of the key being read; 0 after anything that ends a key
  bool dotted = false;    // a dot followed the last segment
  auto segment = [&] {
    chain = dotted ? chain + 1 : 1;
    dotted = false;
    return chain > limit;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::string delimiter(text.substr(i, 3) == std::string(3, c) ? 3 : 1, c);
      std::size_t at = i + delimiter.size();
      while (true) {
        if (at >= text.size()) return false;
        if (c == '"' && text[at] == '\\') {
          at += 2;
        } else if (text.compare(at, delimiter.size(), delimiter) == 0) {
          break;
        } else {
          ++at;
        }
      }
      at += delimiter.size();
      // One or two quotes just before a multi-line string's end belong to its content.
      for (int extra = 0; delimiter.size() == 3 && extra < 2 && at < text.size() && text[at] == c;
           ++extra)
        ++at;
      i = at;
      if (segment()) return true;
    } else if (bare_key_byte(static_cast<unsigned char>(c))) {
      while (i < text.size() && bare_key_byte(static_cast<unsigned char>(text[i]))) ++i;
      if (segment()) return true;
    } else if (c == '.' && chain > 0 && !dotted) {
      dotted = true;
      ++i;
    } else if (c == ' ' || c == '\t') {
      ++i;
    } else {
      if (c == '#') {
        i = text.find('\n', i);
        if (i == std::string_view::npos) break;
      }
      chain = 0;
      dotted = false;
      ++i;
    }
  }
  return false;
}

}  // namespace

std::string ConfigFileError::text() const {
  switch (kind_) {
    case Kind::kBadToml:
      return "Bad TOML data";
    case Kind::kCreateDir:
      return "Failed to create directory";
    case Kind::kLoad:
      return "Failed to load configuration file";
    case Kind::kBadConfigDir:
      return "Bad configuration directory: " + detail_;
    case Kind::kSerialize:
      return "Failed to serialize configuration data into TOML";
    case Kind::kWrite:
      return "Failed to write configuration file";
    case Kind::kRead:
      return "Failed to read configuration file";
    case Kind::kOpen:
      return "Failed to open configuration file";
    case Kind::kSetPermissions:
      return "Failed to set configuration file permissions";
  }
  return "Bad TOML data";
}

std::string config_folder_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isspace(c)) continue;
    out.push_back(base::ascii_lower(static_cast<char>(c)));
  }
  return out;
}

std::string config_file_name(std::string_view name, std::string_view suffix) {
  // The name is kept whole: a dot in it is part of the name, ".toml" is always appended.
  return std::string(name) + std::string(suffix) + ".toml";
}

std::filesystem::path config_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = home_dir();
    if (home.empty()) return {};
    base = patch_root_home(home) / ".config";
  }
  return patch_root_home(base / config_folder_name(app_name()));
}

std::filesystem::path config_dir_path(std::string_view name) {
  auto dir = config_dir();
  if (dir.empty()) return {};
  return dir / std::string(name);
}

std::filesystem::path config_path(std::string_view suffix) {
  auto dir = config_dir();
  if (dir.empty()) return {};
  return dir / config_file_name(app_name(), suffix);
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_size)};
}

FileResult<std::string> read_config_file(const std::filesystem::path& path) {
  using Kind = ConfigFileError::Kind;
  // Non-blocking, so that a FIFO put in the file's place cannot hold the reader up; the mode
  // check below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(
        ConfigFileError(Kind::kLoad, std::strerror(err), err == ENOENT || err == ENOTDIR));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(ConfigFileError(Kind::kRead, std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ConfigFileError(Kind::kRead, "not a regular file"));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize)
    return std::unexpected(ConfigFileError(Kind::kRead, "larger than the limit"));
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ConfigFileError(Kind::kRead, std::strerror(errno)));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > kMaxConfigFileSize)
      return std::unexpected(ConfigFileError(Kind::kRead, "larger than the limit"));
    text.append(buf, static_cast<size_t>(n));
  }
  if (!base::utf8_valid(text)) return std::unexpected(ConfigFileError::not_utf8());
  return text;
}

FileResult<toml::table> parse_config_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (has_key_deeper_than(text, kMaxKeySegments)) {
    return std::unexpected(
        ConfigFileError(ConfigFileError::Kind::kBadToml,
                        "a key has more than " + std::to_string(kMaxKeySegments) + " segments"));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        ConfigFileError(ConfigFileError::Kind::kBadToml, std::string(e.description())));
  }
}

FileResult<toml::table> load_config_table(const std::filesystem::path& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_config_text(*text);
}

FileResult<void> store_config_file(const std::filesystem::path& path, std::string_view text) {
  // No reader takes a larger file back, so writing it would lose the record at the next start
  // (and everything that file held before); the file in place is kept instead.
  if (text.size() > kMaxConfigFileSize) {
    LOG_ERROR(kTarget, "Not storing '{}': its {} bytes exceed the {} a configuration file may hold",
              path.string(), text.size(), kMaxConfigFileSize);
    return std::unexpected(ConfigFileError(ConfigFileError::Kind::kWrite, "larger than the limit"));
  }
  auto parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(ConfigFileError(ConfigFileError::Kind::kBadConfigDir,
                                           "\"" + path.string() + "\" is a root or prefix"));
  }
  if (auto made = base::create_private_directories(parent); !made)
    return std::unexpected(
        ConfigFileError(ConfigFileError::Kind::kCreateDir, made.error().message()));
  // Every writer of the folder holds the lock, so a temporary file of this target that exists
  // now was left by a writer that died before its rename.
  ConfigFolderLock folder;
  remove_stale_temporaries(path);
  auto written = base::write_file_atomic(path, text);
  if (!written)
    return std::unexpected(
        ConfigFileError(ConfigFileError::Kind::kWrite, written.error().message()));
  return {};
}

void log_read_failure(const std::filesystem::path& path, const ConfigFileError& error) {
  if (error.kind() == ConfigFileError::Kind::kLoad && error.not_found()) return;
  LOG_ERROR(kTarget, "Failed to load config '{}': {}", path.string(), error.text());
}

void log_load_failure(const std::filesystem::path& path, const ConfigFileError& error) {
  log_read_failure(path, error);
  if (error.kind() == ConfigFileError::Kind::kLoad && error.not_found()) return;
  // Without a free descriptor or after an I/O error the file may be perfectly fine.
  if (!error.content_failure()) return;
  // What the file held (identifier, password, key pair) must survive the defaults that are
  // about to be stored over it.
  set_aside_broken_file(path);
}

void set_aside_broken_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::filesystem::path aside = path;
  aside += ".broken-" + time_stamp();
  for (int n = 1; std::filesystem::exists(aside, ec); ++n) {
    aside = path;
    aside += ".broken-" + time_stamp() + "-" + std::to_string(n);
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    LOG_ERROR(kTarget, "Failed to keep unreadable config '{}' aside: {}", path.string(),
              ec.message());
    return;
  }
  LOG_WARN(kTarget, "Kept unreadable config '{}' as '{}'", path.string(), aside.string());
}

void store_record_text(std::string_view suffix, std::string_view text) {
  auto stored = store_config_file(config_path(suffix), text);
  if (!stored) LOG_ERROR(kTarget, "Failed to store {} config: {}", suffix, stored.error().text());
}

}  // namespace vqz_common::config

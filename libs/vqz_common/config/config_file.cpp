#include "libs/vqz_common/config/config_file.h"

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
#include "libs/base/text_quote.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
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

std::string project_dir_name() {
  std::string out;
  for (unsigned char c : app_name()) {
    if (std::isspace(c)) continue;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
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
  return patch_root_home(base / project_dir_name());
}

std::filesystem::path config_dir_path(std::string_view name) {
  auto dir = config_dir();
  if (dir.empty()) return {};
  return dir / std::string(name);
}

std::filesystem::path config_path(std::string_view suffix) {
  // The name is kept whole: a dot in it is part of the name, ".toml" is always appended.
  std::string file = app_name() + std::string(suffix) + ".toml";
  auto dir = config_dir();
  if (dir.empty()) return {};
  return dir / file;
}

FileResult<std::string> read_config_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code ec;
    bool missing = err == ENOENT || !std::filesystem::exists(path, ec);
    return std::unexpected(
        ConfigFileError(ConfigFileError::Kind::kLoad, std::strerror(err), missing));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(ConfigFileError(ConfigFileError::Kind::kRead, "read"));
  std::string text = ss.str();
  if (!base::utf8_valid(text))
    return std::unexpected(ConfigFileError(ConfigFileError::Kind::kRead, "not UTF-8"));
  return text;
}

FileResult<toml::table> parse_config_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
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
  auto parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(ConfigFileError(ConfigFileError::Kind::kBadConfigDir,
                                           base::debug_quote(path.string()) + " is a root or prefix"));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ConfigFileError(ConfigFileError::Kind::kCreateDir, ec.message()));
  auto written = base::write_file_atomic(path, text);
  if (!written)
    return std::unexpected(
        ConfigFileError(ConfigFileError::Kind::kWrite, written.error().message()));
  return {};
}

void log_load_failure(const std::filesystem::path& path, const ConfigFileError& error) {
  if (error.kind() == ConfigFileError::Kind::kLoad && error.not_found()) return;
  LOG_ERROR(kTarget, "Failed to load config '{}': {}", path.string(), error.text());
  // What the file held (identifier, password, key pair) must survive the defaults that are
  // about to be stored over it.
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

#include "src/common/startup/startup_helpers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "libs/base/address_text.h"
#include "libs/base/hex_text.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/process.h"
#include "libs/base/text_quote.h"
#include "libs/base/text_split.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::common {
namespace {

using base::split;

namespace fs = std::filesystem;
namespace cfg = vqz_common::config;
constexpr const char* kTarget = "libquorvane::common";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Replaces invalid UTF-8 with U+FFFD so every returned path is text.
std::string lossy_text(const fs::path& p) {
  const std::string& s = p.native();
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<int32_t> parse_i32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One entry of ~/.config/user-dirs.dirs ("XDG_VIDEOS_DIR="$HOME/Videos"").
std::optional<fs::path> xdg_user_dir(const fs::path& home, std::string_view name) {
  fs::path file = home / ".config" / "user-dirs.dirs";
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    file = fs::path(c) / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  std::string prefix = std::string(name) + "=";
  while (std::getline(in, line)) {
    line = trim(line);
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    if (value.starts_with('/')) return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> home_of_user(const std::string& name) {
  if (auto entry = base::platform::user_by_name(name)) return fs::path(entry->home);
  fs::path fallback = fs::path("/home") / name;
  if (is_dir(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace

base::Result<pid_t> spawn_self_process(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
  base::ProcessOptions options;
  options.env = env;
  if (const auto appdir = base::environment_path("APPDIR")) {
    fs::path app_run = fs::path(*appdir) / "AppRun";
    if (path_exists(app_run)) {
      LOG_INFO(kTarget, "path: {}", base::debug_quote(app_run.string()));
      std::vector<std::string> argv{app_run.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      return base::spawn_process(argv, options, true);
    }
  }
  auto exe = base::platform::own_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> argv{exe->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = base::spawn_process(argv, options, true);
  if (!child) LOG_ERROR(kTarget, "run_me: {}", child.error().message());
  return child;
}

bool is_custom_app_name() { return cfg::app_name() != "Quorvane"; }

std::string bool_to_text(bool value) { return value ? "true" : "false"; }

std::string fingerprint_text(const std::vector<uint8_t>& bytes) {
  return base::hex_groups(bytes, 4, " ");
}

WatchedOptions read_watched_options() { return WatchedOptions::take(); }

std::string ensure_directory(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) fs::create_directories(path, ec);
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return {};
  return lossy_text(path);
}

std::string documents_directory(const fs::path& home) {
  if (auto documents = xdg_user_dir(home, "XDG_DOCUMENTS_DIR"); documents && is_dir(*documents))
    return lossy_text(*documents);
  return lossy_text(home);
}

std::string video_save_directory(const std::function<std::string()>& active_username) {
  const std::string app = cfg::app_name();
  cfg::LocalConfig local = cfg::load_local_config();
  auto stored =
      cfg::get_option_layered(cfg::override_local_settings().snapshot(), local.options,
                              cfg::default_local_settings().snapshot(), "video-save-directory");
  if (stored) {
    std::string dir = trim(*stored);
    if (!dir.empty()) return dir;
  }
  fs::path home = vqz_common::config::get_home();
  if (!home.empty()) {
    if (auto videos = xdg_user_dir(home, "XDG_VIDEOS_DIR")) {
      if (auto made = ensure_directory(*videos / app); !made.empty()) return made;
      if (is_dir(*videos)) return lossy_text(*videos);
    }
    if (auto desktop = xdg_user_dir(home, "XDG_DESKTOP_DIR"); desktop && is_dir(*desktop))
      return lossy_text(*desktop);
    if (is_dir(home)) return lossy_text(home);
  }
  // The active desktop user's folders.
  if (const std::string user = active_username ? active_username() : std::string(); !user.empty()) {
    if (auto user_home = home_of_user(user)) {
      if (auto made = ensure_directory(*user_home / "Videos" / app); !made.empty()) return made;
      for (const char* sub : {"Videos", "Desktop"})
        if (is_dir(*user_home / sub)) return lossy_text(*user_home / sub);
      if (is_dir(*user_home)) return lossy_text(*user_home);
    }
  }
  auto exe = base::platform::own_executable();
  if (!exe || !exe->has_parent_path()) return {};
  if (auto made = ensure_directory(exe->parent_path() / "videos"); !made.empty()) return made;
  return lossy_text(exe->parent_path());
}

std::string read_builtin_setting(std::string_view key) { return cfg::read_builtin_setting(key); }

bool custom_client_setting_is_yes(std::string_view key) {
  return cfg::custom_client_settings().holds(key, "Y");
}

std::string rendezvous_server_or_fallback(std::string server) {
  if (!server.empty()) return server;
  std::string fallback = cfg::runtime_rendezvous_server();
  if (!fallback.empty()) return fallback;
  return server;
}

std::string shift_address_port(std::string_view address, int32_t offset) {
  std::string text(address);
  auto shifted = [&](std::string_view sep) {
    auto pieces = split(text, sep);
    if (pieces.size() != 2) return text;
    auto port = parse_i32(pieces[1]);
    if (!port || *port <= 0) return text;
    return fmt::format("{}{}{}", pieces[0], sep, static_cast<int64_t>(*port) + offset);
  };
  if (base::is_ipv6_address_text(text)) {
    if (!text.starts_with('[')) return text;
    return shifted("]:");
  }
  if (text.find(':') != std::string::npos) return shifted(":");
  return text;
}

}  // namespace libquorvane::common

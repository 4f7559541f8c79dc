#include "src/platform/linux/linux_platform.h"

#include <unistd.h>

#include <cstdlib>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool is_installed_path(const fs::path& exe) {
  const std::string& s = exe.native();
  if (!base::utf8_valid(s)) return false;
  return s.starts_with("/usr") || s.starts_with("/nix/store");
}

bool is_installed_location() {
  auto exe = base::platform::own_executable();
  return exe && is_installed_path(*exe);
}

std::string display_server() { return base::platform::linux::detect_display_server(); }

std::string effective_username() {
  return base::platform::effective_user_name().value_or("Unknown");
}

bool is_root() { return effective_username() == "root"; }

bool is_outgoing_only() {
  return vqz_common::config::custom_client_settings().holds("conn-type", "outgoing");
}

bool is_incoming_only() {
  return vqz_common::config::custom_client_settings().holds("conn-type", "incoming");
}

std::optional<int> systemctl_status(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::run_process(argv);
  if (!out || out->exit_code < 0) return std::nullopt;
  return out->exit_code;
}

bool run_systemctl(const std::vector<std::string>& args) { return systemctl_status(args) == 0; }

namespace {

std::string lowercase_path(const fs::path& path) { return base::ascii_lower(path.native()); }

// An executable path with its links resolved; the path as given when that fails (a process
// that is gone, a name without a folder).
fs::path resolved(const fs::path& path) {
  if (!path.is_absolute()) return path;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real;
}

bool has_role_prefix(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

}  // namespace

bool is_program_process(const base::platform::ProcessRecord& info, const fs::path& self_exe,
                        std::string_view first_arg) {
  std::optional<fs::path> exe = info.exe;
  if (!exe) {
    if (info.args.empty()) return false;
    exe = fs::path(info.args[0]);
  }
  if (lowercase_path(resolved(*exe)) != lowercase_path(resolved(self_exe))) return false;
  if (info.args.size() < 2) return first_arg.empty();
  const std::string& role = info.args[1];
  if (first_arg.empty()) return !has_role_prefix(role);
  return role == first_arg;
}

bool check_process_in(const std::vector<base::platform::ProcessRecord>& table,
                      const fs::path& self_exe, pid_t self_pid,
                      std::optional<std::uint32_t> self_uid, std::string_view first_arg,
                      bool same_user) {
  for (const base::platform::ProcessRecord& p : table) {
    if (p.pid == self_pid) continue;
    if (same_user && p.uid != self_uid) continue;
    if (is_program_process(p, self_exe, first_arg)) return true;
  }
  return false;
}

bool check_process(std::string_view first_arg, bool same_user) {
  auto self = base::platform::own_executable();
  if (!self) return false;
  return check_process_in(base::platform::process_snapshot(), *self, getpid(),
                          std::uint32_t{getuid()}, first_arg, same_user);
}

std::vector<std::string> tray_pkill_arguments(const fs::path& exe) {
  // pkill matches the whole command line; anchored to our own executable and the role, a
  // command line that merely mentions the name (an editor, a shell loop) is left alone.
  return {"-f", "^" + regex_escape(exe.string()) + " --tray$"};
}

void stop_user_trays() {
  auto exe = base::platform::own_executable();
  if (!exe) return;
  std::vector<std::string> argv{"pkill"};
  auto args = tray_pkill_arguments(*exe);
  argv.insert(argv.end(), args.begin(), args.end());
  (void)base::run_process(argv);
}

std::optional<fs::path> trusted_home_dir() {
  auto user = base::platform::user_by_uid(getuid());
  if (!user) {
    LOG_WARN("libquorvane::platform::linux", "Failed to get user info for uid {}", getuid());
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(user->home, ec)) return std::nullopt;
  return fs::path(user->home);
}

void remove_autostart_entry() {
  auto home = trusted_home_dir();
  if (!home) {
    LOG_WARN("libquorvane::platform::linux",
             "Failed to get trusted home directory for autostart config check");
    return;
  }
  std::error_code ec;
  fs::remove(*home / ".config/autostart" / (vqz_common::config::app_name() + ".desktop"), ec);
}

}  // namespace libquorvane::platform::linux

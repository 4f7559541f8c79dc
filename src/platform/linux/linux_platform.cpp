#include "src/platform/linux/linux_platform.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "libs/base/process.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup_helpers.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> user_name_of(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<unsigned> real_uid_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned uid = 0;
    if (fields >> uid) return uid;
  }
  return std::nullopt;
}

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
  return s.starts_with("/usr") || s.starts_with("/nix/store");
}

bool is_installed_location() {
  auto exe = common::current_exe_path();
  return exe && is_installed_path(*exe);
}

std::string effective_username() { return user_name_of(geteuid()).value_or("Unknown"); }

bool is_root() { return effective_username() == "root"; }

bool is_outgoing_only() {
  return vqz_common::config::custom_client_settings().holds("conn-type", "outgoing");
}

bool run_systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::run_process(argv);
  return out && out->success();
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    info.pid = std::stoi(name);
    auto uid = real_uid_of(info.pid);
    if (!uid) continue;
    info.uid = *uid;
    std::error_code link_ec;
    auto exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec) info.exe = exe;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) info.args.push_back(arg);
    out.push_back(std::move(info));
  }
  return out;
}

bool is_program_process(const ProcessInfo& info, const fs::path& self_exe,
                        std::string_view first_arg) {
  if (info.args.size() < 2 || info.args[1] != first_arg) return false;
  if (info.exe) return *info.exe == self_exe;
  return fs::path(info.args[0]) == self_exe;
}

bool check_process(std::string_view first_arg, bool same_user) {
  auto self = common::current_exe_path();
  if (!self) return false;
  const int self_pid = getpid();
  const unsigned self_uid = getuid();
  for (const ProcessInfo& p : list_processes()) {
    if (p.pid == self_pid) continue;
    if (same_user && p.uid != self_uid) continue;
    if (is_program_process(p, *self, first_arg)) return true;
  }
  return false;
}

std::vector<std::string> tray_pkill_arguments(const fs::path& exe) {
  // pkill matches the whole command line; anchored to our own executable and the role, a
  // command line that merely mentions the name (an editor, a shell loop) is left alone.
  return {"-f", "^" + regex_escape(exe.string()) + " --tray$"};
}

void stop_user_trays() {
  auto exe = common::current_exe_path();
  if (!exe) return;
  std::vector<std::string> argv{"pkill"};
  auto args = tray_pkill_arguments(*exe);
  argv.insert(argv.end(), args.begin(), args.end());
  (void)base::run_process(argv);
}

std::optional<fs::path> trusted_home_dir() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    LOG_WARN("libquorvane::platform::linux", "Failed to get user info for uid {}", getuid());
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(found->pw_dir, ec)) return std::nullopt;
  return fs::path(found->pw_dir);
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

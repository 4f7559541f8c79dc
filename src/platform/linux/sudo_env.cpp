#include "src/platform/linux/sudo_env.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/text_quote.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/platform/linux/process_env.h"

extern char** environ;

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "libquorvane::platform::linux";
// A process environment is bounded by the kernel's argument limit; more is not read.
constexpr std::size_t kMaxEnvironBytes = 4 * 1024 * 1024;

std::optional<std::string> read_capped(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (in && text.size() < kMaxEnvironBytes) {
    in.read(buffer, sizeof(buffer));
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// The entries of a NUL-separated environment whose names `keep` accepts; the first entry of a
// name counts, as getenv reads it.
template <typename Keep>
std::map<std::string, std::string> parse_environ(std::string_view text, Keep keep) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, eq);
    if (!keep(key)) continue;
    out.emplace(std::string(key), std::string(entry.substr(eq + 1)));
  }
  return out;
}

bool is_session_env_name(std::string_view key) {
  return std::find(kSessionEnvNames.begin(), kSessionEnvNames.end(), key) != kSessionEnvNames.end();
}

// What sudo itself may see of this process's environment: the search path and the locale.
bool sudo_keeps(std::string_view name) {
  return name == "PATH" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
}

// Every name of this process's environment that sudo must not see.
std::vector<std::string> names_sudo_drops() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!sudo_keeps(name)) out.emplace_back(name);
  }
  return out;
}

void warn_invalid_env_name(std::string_view name) {
  LOG_WARN(kTarget,
           "Skipping environment variable with invalid key: '{}'. Only [A-Za-z_][A-Za-z0-9_]* are "
           "allowed in sudo context.",
           name);
}

// One login-manager reader for the process: its command paths are found once.
base::platform::linux::LoginSessions& login_sessions() {
  static base::platform::linux::LoginSessions sessions(
      base::platform::linux::system_command_runner());
  return sessions;
}

bool names_display(const std::map<std::string, std::string>& env) {
  auto set = [&](const char* key) {
    auto it = env.find(key);
    return it != env.end() && !it->second.empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

bool is_nologin_shell(std::string_view shell) {
  return shell == "/bin/false" || shell == "/usr/sbin/nologin";
}

bool is_nologin_shell_user_of(std::uint32_t uid, const fs::path& flatpak_marker) {
  std::error_code ec;
  if (fs::exists(flatpak_marker, ec)) return false;
  auto entry = base::platform::user_by_uid(uid);
  return entry && is_nologin_shell(entry->shell);
}

bool is_nologin_shell_user() {
  return is_nologin_shell_user_of(static_cast<std::uint32_t>(::geteuid()));
}

bool is_desktop_user_nologin_shell(ipc::DesktopSessionSource& desktop) {
  std::error_code ec;
  if (fs::exists(kFlatpakMarker, ec)) return false;
  // The active desktop user's account; without one the lookup cannot be made.
  auto uid = desktop.active_user_uid();
  return uid && is_nologin_shell_user_of(*uid);
}

bool is_valid_env_name(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::map<std::string, std::string> desktop_session_env(std::uint32_t uid, const fs::path& proc_root,
                                                       const fs::path& run_user_root) {
  std::map<std::string, std::string> env;
  auto processes = base::platform::process_snapshot_in(proc_root);
  std::sort(processes.begin(), processes.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  for (const auto& process : processes) {
    if (process.uid != uid) continue;
    auto text = read_capped(proc_root / std::to_string(process.pid) / "environ");
    if (!text) continue;
    auto found = parse_environ(*text, is_session_env_name);
    if (!names_display(found)) continue;
    env = std::move(found);
    break;
  }
  std::error_code ec;
  auto runtime = env.find("XDG_RUNTIME_DIR");
  if (runtime == env.end() || runtime->second.empty()) {
    const fs::path dir = run_user_root / std::to_string(uid);
    if (fs::is_directory(dir, ec)) env["XDG_RUNTIME_DIR"] = dir.string();
  }
  auto bus = env.find("DBUS_SESSION_BUS_ADDRESS");
  runtime = env.find("XDG_RUNTIME_DIR");
  if ((bus == env.end() || bus->second.empty()) && runtime != env.end() &&
      !runtime->second.empty()) {
    const fs::path socket = fs::path(runtime->second) / "bus";
    if (fs::exists(socket, ec)) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket.string();
  }
  // An empty value is no value.
  std::erase_if(env, [](const auto& item) { return item.second.empty(); });
  return env;
}

std::optional<std::string> environ_file_value(const fs::path& environ_file, std::string_view name) {
  auto text = read_capped(environ_file);
  if (!text) return std::nullopt;
  auto found = parse_environ(*text, [&](std::string_view key) { return key == name; });
  if (found.empty()) return std::nullopt;
  return std::move(found.begin()->second);
}

UserPair MachineDesktopUsers::active_user_for_sudo() {
  if (cached_) {
    if (auto cached = cached_()) return *cached;
  }
  auto values = login_sessions().get_seat0_session_values({1, 2}, true);
  values.resize(2);
  return UserPair{std::move(values[0]), std::move(values[1])};
}

std::map<std::string, std::string> MachineDesktopUsers::session_env(std::uint32_t uid) {
  return desktop_session_env(uid);
}

base::Result<fs::path> MachineProcessStarter::executable() {
  return base::platform::own_executable();
}

base::Result<pid_t> MachineProcessStarter::spawn(const std::vector<std::string>& argv,
                                                 const base::ProcessOptions& options) {
  return base::spawn_process(argv, options, true);
}

bool probe_sudo_e_preserves_env(const std::optional<std::string>& effective_user,
                                const ProbeRun& run) {
  if (effective_user.value_or("") != "root") {
    LOG_WARN(kTarget, "Not running as root, SUDO_E_PRESERVES_ENV check skipped");
    return false;
  }
  const std::string name = "__QUORVANE_SUDO_E_TEST_" + std::to_string(::getpid());
  const std::string expected = name + "=1";
  base::ProcessOptions options;
  options.env[name] = "1";
  options.capture_stderr = false;
  // Bounded like every other query: a sudo that hangs must not hold the service for ever.
  options.timeout = base::platform::linux::kCommandTimeLimit;
  auto output = run({"sudo", "-n", "-E", "env"}, options);
  if (!output || !output->success()) return false;
  return base::utf8_lossy(output->out).find(expected) != std::string::npos;
}

bool sudo_e_preserves_env() {
  static const bool preserves = probe_sudo_e_preserves_env(
      base::platform::effective_user_name(),
      [](const std::vector<std::string>& argv, const base::ProcessOptions& options) {
        return base::run_process(argv, options);
      });
  return preserves;
}

std::string xdg_runtime_word(std::string_view uid) {
  return "XDG_RUNTIME_DIR=/run/user/" + std::string(uid);
}

SudoCommand sudo_command(bool preserves_env, const UserPair& user, const fs::path& program,
                         const std::vector<std::string>& args, const EnvPairs& env) {
  SudoCommand command;
  command.options.unset_env = names_sudo_drops();
  command.options.capture_stdout = false;
  command.options.capture_stderr = false;
  if (preserves_env) {
    const std::string& text = program.native();
    command.argv = {"sudo", "-E",      xdg_runtime_word(user.uid),
                    "-u",   user.name, base::utf8_valid(text) ? text : std::string()};
    for (const auto& [name, value] : env) command.options.env[name] = value;
  } else {
    command.argv = {"sudo", "-u", user.name, "--", "env", xdg_runtime_word(user.uid)};
    for (const auto& [name, value] : env) {
      if (!is_valid_env_name(name)) {
        warn_invalid_env_name(name);
        continue;
      }
      command.argv.push_back(name + "=" + value);
    }
    command.argv.push_back(program.native());
  }
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

base::Result<pid_t> run_with_sudo_env(
    const std::vector<std::string>& args, const std::optional<UserPair>& user,
    const std::optional<std::pair<std::string, std::string>>& extra, DesktopUsers& users,
    ProcessStarter& starter) {
  const UserPair target = user ? *user : users.active_user_for_sudo();
  auto exe = starter.executable();
  if (!exe) return std::unexpected(exe.error());
  if (target.uid.empty()) return base::make_error("No valid uid", base::ErrorKind::kNotFound);
  // The session's own display, bus and runtime folder, never this process's environment as a
  // whole; the runtime folder is the word both forms carry.
  EnvPairs env;
  if (auto uid = parse_uid_text(target.uid)) {
    for (auto& [name, value] : users.session_env(*uid)) {
      if (name != "XDG_RUNTIME_DIR") env.emplace_back(name, value);
    }
  }
  if (extra) env.push_back(*extra);
  auto command = sudo_command(starter.sudo_preserves_env(), target, *exe, args, env);
  return starter.spawn(command.argv, command.options);
}

}  // namespace libquorvane::platform::linux

#include "src/platform/linux/sudo_env.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/text_quote.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_auth.h"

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

std::map<std::string, std::string> parse_environ(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, eq);
    if (std::find(kSessionEnvNames.begin(), kSessionEnvNames.end(), key) ==
        kSessionEnvNames.end()) {
      continue;
    }
    out.emplace(std::string(key), std::string(entry.substr(eq + 1)));
  }
  return out;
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

bool is_valid_env_key(std::string_view key) {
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
    auto found = parse_environ(*text);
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
  if ((bus == env.end() || bus->second.empty()) && env.contains("XDG_RUNTIME_DIR")) {
    const fs::path socket = fs::path(env["XDG_RUNTIME_DIR"]) / "bus";
    if (fs::exists(socket, ec)) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket.string();
  }
  // An empty value is no value.
  std::erase_if(env, [](const auto& item) { return item.second.empty(); });
  return env;
}

std::optional<std::uint32_t> MachineDesktopUsers::desktop_uid() {
  return desktop_.active_user_uid();
}

std::optional<std::uint32_t> MachineDesktopUsers::uid_of_name(const std::string& name) {
  auto entry = base::platform::user_by_name(name);
  if (!entry) return std::nullopt;
  return entry->uid;
}

std::optional<std::string> MachineDesktopUsers::name_of_uid(std::uint32_t uid) {
  auto entry = base::platform::user_by_uid(uid);
  if (!entry) return std::nullopt;
  return entry->name;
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

base::Result<SudoCommand> sudo_command(const std::vector<std::string>& args,
                                       const std::optional<std::string>& user,
                                       const std::map<std::string, std::string>& extra_env,
                                       DesktopUsers& users, ProcessStarter& starter) {
  std::optional<std::uint32_t> uid;
  std::optional<std::string> name;
  if (user) {
    uid = users.uid_of_name(*user);
    name = *user;
  } else {
    uid = users.desktop_uid();
    if (uid) name = users.name_of_uid(*uid);
  }
  if (!uid || !name || name->empty()) {
    return base::make_error("No valid uid", base::ErrorKind::kNotFound);
  }
  auto exe = starter.executable();
  if (!exe) return std::unexpected(exe.error());

  SudoCommand command;
  command.argv = {"sudo", "-E", "-u", *name, exe->string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // "-E" keeps the environment sudo is given, so it is given only the session's variables:
  // everything this process holds is removed first.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    command.options.unset_env.emplace_back(text.substr(0, eq));
  }
  command.options.env = users.session_env(*uid);
  for (const auto& [key, value] : extra_env) {
    if (!is_valid_env_key(key)) {
      LOG_WARN(kTarget, "Skipping an environment entry with an invalid key: {}",
               base::debug_quote(key));
      continue;
    }
    command.options.env[key] = value;
  }
  command.options.capture_stdout = false;
  command.options.capture_stderr = false;
  return command;
}

base::Result<pid_t> run_with_sudo_env(const std::vector<std::string>& args,
                                      const std::optional<std::string>& user,
                                      const std::map<std::string, std::string>& extra_env,
                                      DesktopUsers& users, ProcessStarter& starter) {
  auto command = sudo_command(args, user, extra_env, users, starter);
  if (!command) return std::unexpected(command.error());
  return starter.spawn(command->argv, command->options);
}

}  // namespace libquorvane::platform::linux

#include "src/ipc/ipc_endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "libs/vqz_common/config/app_name.h"
#include "src/ipc/ipc_auth.h"

namespace libquorvane::ipc {

namespace fs = std::filesystem;

namespace {

thread_local bool t_route_main_ipc_to_user = false;

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::uint32_t> parse_status_uid(const std::string& status, std::string* name) {
  std::optional<std::uint32_t> uid;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Name:", 0) == 0 && name) {
      auto value = line.substr(5);
      value.erase(0, value.find_first_not_of(" \t"));
      *name = value;
    } else if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::uint32_t real = 0;
      if (fields >> real) uid = real;
    }
  }
  return uid;
}

}  // namespace

bool is_service_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

fs::path ipc_dir(std::uint32_t uid, std::string_view postfix) {
  const std::string app = vqz_common::config::app_name();
  if (is_service_postfix(postfix)) return fs::path(fmt::format("/tmp/{}-service", app));
  return fs::path(fmt::format("/tmp/{}-{}", app, uid));
}

std::string ipc_path(std::string_view postfix) {
  return (ipc_dir(static_cast<std::uint32_t>(::geteuid()), postfix) / fmt::format("ipc{}", postfix))
      .string();
}

std::string ipc_pid_path(std::string_view socket_path) { return std::string(socket_path) + ".pid"; }

bool route_main_ipc_to_user() { return t_route_main_ipc_to_user; }

RouteMainIpcToUser::RouteMainIpcToUser(bool on) : previous_(t_route_main_ipc_to_user) {
  t_route_main_ipc_to_user = on;
}
RouteMainIpcToUser::~RouteMainIpcToUser() { t_route_main_ipc_to_user = previous_; }

std::optional<ProcessEntry> read_process_entry(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  const std::string cmdline = read_small_file(dir / "cmdline");
  for (std::size_t start = 0; start < cmdline.size();) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    entry.args.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  auto exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) entry.exe = exe;
  const std::string status = read_small_file(dir / "status");
  if (status.empty()) return std::nullopt;
  entry.uid = parse_status_uid(status, &entry.name);
  return entry;
}

std::vector<ProcessEntry> read_process_snapshot() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* d = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = d->d_name;
    const char* end = name + std::strlen(name);
    auto [ptr, err] = std::from_chars(name, end, pid);
    if (err != std::errc() || ptr != end || pid <= 0) continue;
    if (auto entry = read_process_entry(pid)) out.push_back(std::move(*entry));
  }
  ::closedir(proc);
  return out;
}

base::Result<fs::path> current_exe_canonical() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::make_error(ec.message(), base::ErrorKind::kIo);
  auto canonical = fs::canonical(exe, ec);
  if (ec) return base::make_error(ec.message(), base::ErrorKind::kIo);
  return canonical;
}

base::Result<std::uint32_t> choose_user_server_uid(std::vector<std::uint32_t> uids,
                                                   bool login_screen_wayland,
                                                   std::optional<std::uint32_t> active_uid) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.empty()) {
    if (active_uid) return *active_uid;
    return base::make_error("No --server process found for user main IPC",
                            base::ErrorKind::kNotFound);
  }
  if (uids.size() == 1) return uids.front();
  auto has = [&](std::uint32_t uid) { return std::binary_search(uids.begin(), uids.end(), uid); };
  if (login_screen_wayland && has(0)) return 0u;
  if (active_uid && has(*active_uid)) return *active_uid;
  return base::make_error("Multiple --server processes found for user main IPC");
}

base::Result<std::uint32_t> find_user_server_uid_in(const std::vector<ProcessEntry>& snapshot,
                                                    pid_t self_pid, const fs::path& self_exe,
                                                    bool login_screen_wayland,
                                                    std::optional<std::uint32_t> active_uid) {
  std::vector<std::uint32_t> uids;
  for (const auto& p : snapshot) {
    if (p.pid == self_pid || p.args.size() < 2 || p.args[1] != "--server") continue;
    if (!p.exe) continue;
    std::error_code ec;
    auto canonical = fs::canonical(*p.exe, ec);
    if (ec || canonical != self_exe) continue;
    if (!p.uid) return base::make_error("Failed to read --server process uid");
    uids.push_back(*p.uid);
  }
  return choose_user_server_uid(std::move(uids), login_screen_wayland, active_uid);
}

base::Result<std::uint32_t> find_user_server_uid() {
  auto self_exe = current_exe_canonical();
  if (!self_exe) return std::unexpected(self_exe.error());
  const auto snapshot = read_process_snapshot();
  const bool wayland_greeter = is_login_screen_wayland();
  const auto active = active_user_uid();
  return find_user_server_uid_in(snapshot, ::getpid(), *self_exe, wayland_greeter, active);
}

base::Result<std::string> ipc_connect_path(std::string_view postfix) {
  if (::geteuid() != 0 || !postfix.empty() || !route_main_ipc_to_user()) {
    return ipc_path(postfix);
  }
  auto uid = find_user_server_uid();
  if (!uid) return std::unexpected(uid.error());
  return (ipc_dir(*uid, "") / "ipc").string();
}

}  // namespace libquorvane::ipc

#include "src/ipc/ipc_endpoint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "libs/base/platform/user_database.h"
#include "libs/vqz_common/config/app_name.h"
#include "src/ipc/ipc_auth.h"

namespace libquorvane::ipc {

namespace fs = std::filesystem;

namespace {

thread_local DesktopSessionSource* t_route_main_ipc_to_user = nullptr;

constexpr std::string_view kUnsafeOwnerPrefix = "unsafe ipc parent owner, ";

}  // namespace

base::Error unsafe_ipc_dir_error(std::string_view postfix, std::uint32_t expected_uid,
                                 std::uint32_t owner, const std::string& parent) {
  const auto user = base::platform::user_by_uid(owner);
  const std::string owner_text =
      user ? fmt::format("user {} (uid {})", user->name, owner) : fmt::format("uid {}", owner);
  return base::Error(
      fmt::format("{}postfix={}, expected uid {}, got {}: {}; the folder belongs "
                  "to {}, not to this user, so the program will not use it: "
                  "remove it (as root or as its owner, rm -r {}) and start the "
                  "program again",
                  kUnsafeOwnerPrefix, postfix, expected_uid, owner, parent, owner_text, parent),
      base::ErrorKind::kPermission);
}

bool is_unsafe_ipc_dir(const base::Error& error) {
  return error.kind() == base::ErrorKind::kPermission &&
         error.message().starts_with(kUnsafeOwnerPrefix);
}

base::Result<void> check_ipc_dir_owner(std::string_view postfix, const std::string& socket_path,
                                       std::uint32_t expected_uid) {
  const std::string parent = fs::path(socket_path).parent_path().string();
  struct stat st {};
  if (parent.empty() || ::lstat(parent.c_str(), &st) != 0) return {};
  if (st.st_uid == expected_uid || st.st_uid == 0) return {};
  return std::unexpected(unsafe_ipc_dir_error(postfix, expected_uid, st.st_uid, parent));
}

std::string ipc_pid_path(std::string_view socket_path) { return std::string(socket_path) + ".pid"; }

bool fits_socket_address(std::string_view socket_path) {
  return socket_path.size() < sizeof(sockaddr_un::sun_path);
}

DesktopSessionSource* route_main_ipc_to_user() { return t_route_main_ipc_to_user; }

RouteMainIpcToUser::RouteMainIpcToUser(DesktopSessionSource* desktop)
    : previous_(t_route_main_ipc_to_user) {
  t_route_main_ipc_to_user = desktop;
}
RouteMainIpcToUser::~RouteMainIpcToUser() { t_route_main_ipc_to_user = previous_; }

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
  if (uids.size() == 1) {
    // A lone server of another user than the one at the desk is not the desktop user's: what
    // root sends there (a new permanent password, settings) would reach someone not entitled
    // to it. Root's own server stays a valid answer, as on a login screen.
    const std::uint32_t only = uids.front();
    if (only == 0 || !active_uid || only == *active_uid) return only;
    return *active_uid;
  }
  auto has = [&](std::uint32_t uid) { return std::binary_search(uids.begin(), uids.end(), uid); };
  if (login_screen_wayland && has(0)) return 0u;
  if (active_uid && has(*active_uid)) return *active_uid;
  return base::make_error("Multiple --server processes found for user main IPC");
}

base::Result<std::uint32_t> find_user_server_uid_in(
    const std::vector<base::platform::ProcessRecord>& snapshot, pid_t self_pid,
    const fs::path& self_exe, bool login_screen_wayland, std::optional<std::uint32_t> active_uid) {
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

base::Result<std::uint32_t> find_user_server_uid(DesktopSessionSource& desktop) {
  auto self_exe = base::platform::own_executable_canonical();
  if (!self_exe) return std::unexpected(self_exe.error());
  const auto snapshot = base::platform::process_snapshot();
  const bool wayland_greeter = desktop.is_login_screen_wayland();
  const auto active = desktop.active_user_uid();
  return find_user_server_uid_in(snapshot, ::getpid(), *self_exe, wayland_greeter, active);
}

base::Result<std::string> ipc_connect_path(std::string_view postfix) {
  DesktopSessionSource* desktop = route_main_ipc_to_user();
  if (::geteuid() != 0 || !postfix.empty() || !desktop) {
    return vqz_common::config::ipc_path(postfix);
  }
  auto uid = find_user_server_uid(*desktop);
  if (!uid) return std::unexpected(uid.error());
  return (vqz_common::config::ipc_dir(*uid, "") / "ipc").string();
}

}  // namespace libquorvane::ipc

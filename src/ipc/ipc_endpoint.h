#pragma once

// Where the local IPC endpoints live. Every channel is named by a short postfix; the postfix
// decides the socket's directory ("/tmp/{app}-{uid}" or the shared "/tmp/{app}-service") and its
// file name ("ipc" followed by the postfix).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/result.h"
#include "libs/vqz_common/config/config.h"

namespace libquorvane::ipc {

class DesktopSessionSource;

// The channel paths (ipc_path, ipc_dir, is_service_postfix) are the configuration store's.
// The pid file beside a socket: the socket path followed by ".pid".
std::string ipc_pid_path(std::string_view socket_path);
// Whether a socket address can hold the path whole: at most 107 bytes, the terminator filling
// the address's 108. A longer path would have to be shortened and then name another file.
bool fits_socket_address(std::string_view socket_path);

// Lets the one-shot commands run by root reach the desktop user's server on the main channel,
// the user being the one `desktop` names (none: no routing). Per thread; the scope puts the
// previous value back. The source outlives the scope.
DesktopSessionSource* route_main_ipc_to_user();
class RouteMainIpcToUser {
 public:
  explicit RouteMainIpcToUser(DesktopSessionSource* desktop);
  ~RouteMainIpcToUser();
  RouteMainIpcToUser(const RouteMainIpcToUser&) = delete;
  RouteMainIpcToUser& operator=(const RouteMainIpcToUser&) = delete;

 private:
  DesktopSessionSource* previous_;
};

// The choice among the uids of the "--server" processes of our executable (sorted, unique).
base::Result<std::uint32_t> choose_user_server_uid(std::vector<std::uint32_t> uids,
                                                   bool login_screen_wayland,
                                                   std::optional<std::uint32_t> active_uid);

// Which user's main channel a root one-shot command talks to, `desktop` naming the active user.
base::Result<std::uint32_t> find_user_server_uid(DesktopSessionSource& desktop);
// The same over a given snapshot (tests give their own).
base::Result<std::uint32_t> find_user_server_uid_in(
    const std::vector<base::platform::ProcessRecord>& snapshot, pid_t self_pid,
    const std::filesystem::path& self_exe, bool login_screen_wayland,
    std::optional<std::uint32_t> active_uid);

// The error of an endpoint folder that another user owns: a server cannot serve from it and a
// client must not trust what lies in it. Another local user can make the folder first, so the
// text names the folder and its owner and tells the user how to get it back.
base::Error unsafe_ipc_dir_error(std::string_view postfix, std::uint32_t expected_uid,
                                 std::uint32_t owner, const std::string& parent);
bool is_unsafe_ipc_dir(const base::Error& error);

// A client's look at the folder of `socket_path` before it connects: when the folder exists, it
// must belong to `expected_uid` or to root (unsafe_ipc_dir_error otherwise). A folder that cannot
// be read is left to the connect.
base::Result<void> check_ipc_dir_owner(std::string_view postfix, const std::string& socket_path,
                                       std::uint32_t expected_uid);

// The path ipc_connect would use for a postfix on this thread.
base::Result<std::string> ipc_connect_path(std::string_view postfix);

}  // namespace libquorvane::ipc

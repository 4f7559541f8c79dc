#pragma once

// The serving side of a channel: the endpoint's directory secured without following links, a
// leftover socket removed only once its owner is shown to be gone, the socket's mode by channel
// class, a pid file, and the accept loop that serves the main channel and "_service".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_connection.h"

namespace libquorvane::ipc {

class IpcHandler;

struct IpcListener {
  asio::local::stream_protocol::acceptor acceptor;
  std::string postfix;
  std::string path;
};

// Outcome of securing the endpoint's directory.
struct SecuredDir {
  bool repaired = false;  // its owner or mode had to be changed
};

base::Result<SecuredDir> secure_ipc_dir(std::string_view postfix, const std::string& parent);

// Removes `name` inside the open directory `dir_fd` without following links.
base::Result<void> remove_dir_entry_at(int dir_fd, std::string_view parent, std::string_view name);

// The pid in a pid file: regular file only, at most 64 bytes, decimal; 0 or garbage is none.
std::optional<pid_t> read_pid_file(const std::string& pid_path);
base::Result<void> write_pid_file(const std::string& pid_path);

// Whether something serves the postfix now ("_service" must answer a SyncConfig probe).
asio::awaitable<bool> ipc_endpoint_alive(std::string postfix);
// The "_service" part of the probe: SyncConfig without payload must be answered with one.
asio::awaitable<bool> probe_service_endpoint(IpcConnection& connection);

asio::awaitable<base::Result<IpcListener>> ipc_server_start(std::string postfix);

// The next accepted socket. On user channels a peer that runs neither as this process's user
// nor as root is closed here and the next one awaited; service channels leave the check to
// their serving loop (ipc_authorize_peer).
asio::awaitable<base::Result<UnixSocket>> ipc_listener_accept(IpcListener& listener);

// The next socket `listener` accepts, or none after a failed accept (descriptors run out, say):
// the failure is logged as "Couldn't get {what}: {error}" at most once per interval of
// `failures` (with how many went unlogged), then the caller's turn waits `pause`, so a listener
// whose every accept fails neither spins nor floods the log.
asio::awaitable<std::optional<UnixSocket>> ipc_accept_or_pause(
    IpcListener& listener, vqz_common::runtime::RateLimitGate& failures,
    std::chrono::milliseconds pause, std::string_view what);

// Serves one accepted connection; runs as a task of its own.
using ConnectionServer = std::function<asio::awaitable<void>(IpcConnection connection)>;

// What one served channel lets its peers hold.
struct IpcServeLimits {
  // Connections open at once, those whose peer check still runs included; one more is closed
  // as soon as it is accepted. The main channel's clients (windows, the tray, one-shot
  // commands, the server itself) hold a handful at a time.
  std::size_t max_connections = 64;
  // A connection that has sent no complete first frame by then is closed. Every client sends
  // its request right after connecting.
  std::chrono::milliseconds first_frame_limit{10'000};
  // The largest value frame read (the main channel and "_service" carry values only). The
  // largest legitimate value, a SyncConfig with both configuration records, is tens of KiB;
  // a larger frame ends the connection once its header is read, before any of it is kept.
  std::size_t max_value_frame = 4 * 1024 * 1024;
  // The pause after a failed accept. At the descriptor limit (EMFILE, ENFILE) the waiting
  // connection stays queued and every accept fails at once; without the pause the loop spins.
  std::chrono::milliseconds accept_error_pause{100};
};

// Accepts on the listener for ever: each connection that passes the peer checks (the user
// check of ipc_listener_accept, then ipc_authorize_peer on service channels, which closes a
// refused one unread) is handed to `serve`. The service check of a peer that is not root asks
// `desktop` for the active desktop user, which may run a command: it runs on `peer_checks`, so
// neither this loop nor the connections it serves wait for it, and a flood of refused peers queues
// behind that lane only. Accept failures are logged at
// most once every 5 s (with the count of those not logged).
asio::awaitable<void> ipc_accept_loop(IpcListener& listener, ConnectionServer serve,
                                      vqz_common::runtime::BlockingLane peer_checks,
                                      DesktopSessionSource& desktop, IpcServeLimits limits = {});

// Serves the postfix with `handler` until creating the listener fails; the handler and
// `desktop` outlive the loop.
asio::awaitable<base::Error> ipc_server_loop(std::string postfix, IpcHandler& handler,
                                             vqz_common::runtime::BlockingLane peer_checks,
                                             DesktopSessionSource& desktop,
                                             IpcServeLimits limits = {});

}  // namespace libquorvane::ipc

#pragma once

// The link between one connection and the local connection-manager window process ("--cm"):
// it finds or starts that process, connects to its "_cm" endpoint and moves IPC `Data` values
// between the connection's two channels and the IPC stream until either side goes away.
//
// The link speaks only to a connection manager of the desktop user: run as root it connects to
// the desktop user's own endpoint folder and refuses a server of any other account (root
// aside); run as another user, to its own endpoint with the same refusal. Nothing passes before
// that check.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_connection.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/connection/time_source.h"

namespace libquorvane::server::connection {

namespace asio = boost::asio;

using CmSender = vqz_common::runtime::ChannelSender<ipc::Data>;
using CmReceiver = vqz_common::runtime::ChannelReceiver<ipc::Data>;

// The end text of a link whose connection went first.
inline constexpr const char* kCmLinkExpected = "expected";
inline constexpr const char* kCmConnectFailed = "Failed to connect to connection manager";
inline constexpr const char* kCmPostfix = "_cm";
inline constexpr std::uint64_t kCmConnectTimeoutMs = 1000;
inline constexpr int kCmSudoAttempts = 10;
inline constexpr int kCmConnectRetries = 20;
inline constexpr std::chrono::milliseconds kCmNologinPause{1000};
inline constexpr std::chrono::milliseconds kCmSudoPause{1000};
inline constexpr std::chrono::milliseconds kCmRetryPause{300};
// File-block bytes queued for the connection manager and not yet written to it.
inline constexpr std::size_t kCmWriteBudgetBytes = 8 * 1024 * 1024;

// The byte budget of `FS` `WriteBlock` data on its way to the connection manager. The sender
// takes room for a block's bytes before it queues the block (`acquire`); the link gives the room
// back once the block's raw frame is written. So a slow connection manager slows the upload
// instead of letting queued blocks pile up. A block larger than the whole budget passes when
// nothing else is queued. Once the link has ended (`close`), every acquire passes at once: the
// values are dropped anyway. Shared between the connection's strand and the link's.
class CmWriteBudget {
 public:
  explicit CmWriteBudget(std::size_t limit = kCmWriteBudgetBytes) : limit_(limit) {}

  // Waits until `bytes` fit; the room is the caller's until the link releases it.
  asio::awaitable<void> acquire(std::size_t bytes);
  // Without waiting: false when the bytes do not fit now (nothing is taken then).
  bool try_acquire(std::size_t bytes);
  void release(std::size_t bytes);
  // The link has ended (`why` is its end text): wakes every waiter and lets every later acquire
  // pass.
  void close(std::string why = kCmLinkExpected);

  std::size_t in_use() const;
  std::size_t limit() const { return limit_; }
  bool closed() const;
  // The link's end text once it has ended: the connection's uploads can no longer reach the
  // connection manager and their peer is told why.
  std::optional<std::string> end_text() const;

 private:
  bool fits(std::size_t bytes) const;  // with mutex_ held
  void wake_all();                     // with mutex_ held

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  bool closed_ = false;
  std::string end_text_;
  std::vector<std::shared_ptr<vqz_common::runtime::Doorbell>> waiters_;
};

// Queues one value for the connection manager, in order, without waiting; dropped silently
// once the link has ended.
void send_to_cm(const CmSender& to_cm_tx, ipc::Data value);
// The same for values that may be an `FS` `WriteBlock`: its bytes first take their room in
// `budget` (waiting while the connection manager is behind), then the value is queued.
asio::awaitable<void> send_to_cm_within_budget(const CmSender& to_cm_tx, CmWriteBudget& budget,
                                               ipc::Data value);
// The byte count a value holds against the budget (the data of an `FS` `WriteBlock`, else 0).
std::size_t cm_budget_bytes(const ipc::Data& value);

// Everything the link calls out, so that tests can drive it.
struct CmLinkDeps {
  // The process runs as an account with a non-login shell (step 1 waits while it does).
  std::function<bool()> is_nologin_shell_user;
  // The effective user's login name is exactly "root".
  std::function<bool()> is_root;
  // The active desktop user (asked only when running as root).
  std::function<std::optional<std::uint32_t>()> desktop_uid;
  // This process's effective uid (the endpoint's owner when not root).
  std::function<std::uint32_t()> own_uid;
  // The "_cm" socket path of a user.
  std::function<std::string(std::uint32_t uid)> endpoint_path;
  // Connects to a socket path within the time-out and refuses a server that runs neither as
  // `expected_uid` nor as root.
  std::function<asio::awaitable<base::Result<ipc::IpcConnection>>(
      std::string path, std::uint64_t timeout_ms, std::uint32_t expected_uid)>
      connect;
  // Starts this program with the arguments (when not root).
  std::function<base::Result<pid_t>(const std::vector<std::string>& args)> spawn_self_process;
  // Starts this program through sudo as the desktop user (when root).
  std::function<base::Result<pid_t>(const std::vector<std::string>& args)> run_with_sudo_env;
  // Appends a started connection-manager process to the server's child-process list.
  std::function<void(pid_t)> add_child_process;
  // The server's time of the last remote click (ms since the epoch).
  std::function<std::int64_t()> click_time;
  // Where the link's pauses are timed (the program's timers; virtual time in tests).
  TimeSource* time = &system_time_source();
  // Where the link gives back the room of the blocks it wrote; may be empty.
  std::shared_ptr<CmWriteBudget> write_budget;
};

// The answers of this machine: its accounts, the manager's IPC endpoint, this program's own
// processes and sudo. The server's child-process list lies above this library: the caller
// hands in how a started manager joins it (the connection's server port). The click time is read
// from `registries`; the desktop user is the one `desktop` (which outlives the deps) names.
CmLinkDeps system_cm_link_deps(std::function<void(pid_t)> add_child_process,
                               std::shared_ptr<const ConnectionRegistries> registries,
                               ipc::DesktopSessionSource& desktop);

// The link task: ends only on an error, which it logs once as "ipc to connection manager exit:
// {}", and returns that text ("expected" when the connection went first: its command channel's
// receiver is gone or every sender of the to-CM channel). That end is an info line, an end for
// want of a desktop user a debug line (said once for the process on the way), any other a
// warning.
asio::awaitable<std::string> connection_cm_ipc_task(CmReceiver to_cm_rx, CmSender cm_commands_tx,
                                                    CmLinkDeps deps);

// Starts the link as a detached task on a strand of `executor`.
void spawn_connection_cm_ipc_task(asio::any_io_executor executor, CmReceiver to_cm_rx,
                                  CmSender cm_commands_tx, CmLinkDeps deps);

}  // namespace libquorvane::server::connection

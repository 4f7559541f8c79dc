#pragma once

// The serving side of the main channel (and of "_service", where only SyncConfig gets this far):
// one Data value in, its answer out on the same connection, changes made to this process's
// configuration, actions started.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_handler_services.h"

namespace libquorvane::ipc {

// No proxy and "allow-websocket" not exactly "Y".
bool is_direct_mode();
// Starts the NAT test again when the direct mode differs from `before`.
void check_websocket_option_change(bool before, RendezvousControl& rendezvous);

// "{error}, libquorvane::ipc:{file}:{line}:{column}" at debug level.
void log_dropped_error(std::string_view error, const char* file, unsigned line, unsigned column);

// Sends a reply; a failure is logged in the dropped-error form.
asio::awaitable<void> send_reply(IpcConnection& connection, Data value,
                                 const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE());

// The serving side of the main channel with the subsystems it was handed. It keeps no state
// between values; one handler serves every connection of a server loop, which it outlives.
// What blocks (dropping the Wayland capture state, the host status with its "systemctl") runs
// on `blocking`.
class IpcHandler {
 public:
  IpcHandler(IpcHandlerServices services, vqz_common::runtime::BlockingLane blocking)
      : services_(services), blocking_(std::move(blocking)) {}

  // Handles one value; every failure stays inside.
  asio::awaitable<void> handle_ipc_request(IpcConnection& connection, Data value);

  // The Config branch: named items read and written.
  asio::awaitable<void> handle_config_item(IpcConnection& connection, std::string name,
                                           std::optional<std::string> value);
  // The answer to reading a named item; none for a name outside the list.
  std::optional<std::string> read_config_item(std::string_view name);

  const IpcHandlerServices& services() const { return services_; }

 private:
  asio::awaitable<void> handle_close();
  asio::awaitable<void> handle_online_status(IpcConnection& connection);
  asio::awaitable<void> handle_options(IpcConnection& connection,
                                       const std::optional<StringMap>& options);
  asio::awaitable<void> handle_confirmed_key(IpcConnection& connection, const KeyPairValue& key);
  asio::awaitable<void> handle_socks(IpcConnection& connection,
                                     const std::optional<Socks5Server>& socks);
  asio::awaitable<void> handle_sync_config(IpcConnection& connection, const SyncConfigValue& sync);
  asio::awaitable<void> handle_restore_token(IpcConnection& connection, std::string key,
                                             std::string action);

  IpcHandlerServices services_;
  vqz_common::runtime::BlockingLane blocking_;
};

}  // namespace libquorvane::ipc

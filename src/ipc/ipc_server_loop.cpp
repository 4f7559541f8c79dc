#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_server.h"

namespace libquorvane::ipc {

namespace {

constexpr const char* kTarget = "libquorvane::ipc";

asio::awaitable<void> ipc_connection_task(IpcConnection connection, std::string postfix,
                                          IpcHandler& handler) {
  const bool service = postfix == "_service";
  for (;;) {
    auto next = co_await ipc_next(connection);
    if (!next) {
      LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, next.error().message());
      co_return;
    }
    if (!*next) {
      if (service) co_return;
      continue;
    }
    if (service && !(*next)->get<data::SyncConfig>()) {
      auto cred = read_peer_credentials(connection.native_handle());
      LOG_WARN(kTarget,
               "Rejected non-sync data on protected _service IPC channel: postfix={}, "
               "data_kind={}, peer_uid={}",
               postfix, data_discriminant(**next),
               optional_debug(cred ? std::optional<long long>(cred->uid) : std::nullopt));
      co_return;
    }
    co_await handler.handle_ipc_request(connection, std::move(**next));
  }
}

}  // namespace

asio::awaitable<void> ipc_accept_loop(IpcListener& listener, ConnectionServer serve) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto socket = co_await ipc_listener_accept(listener);
    if (!socket) {
      LOG_ERROR(kTarget, "Couldn't get client: {}", socket.error().message());
      continue;
    }
    IpcConnection connection(std::move(*socket));
    if (is_service_postfix(listener.postfix) &&
        !ipc_authorize_peer(listener.postfix, connection.native_handle())) {
      continue;  // dropped unread: the socket closes here
    }
    asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
  }
}

asio::awaitable<base::Error> ipc_server_loop(std::string postfix, IpcHandler& handler) {
  auto listener = co_await ipc_server_start(postfix);
  if (!listener) co_return listener.error();
  // A named function, not a temporary in the co_await expression: g++ 12 destroys such a
  // temporary argument twice.
  ConnectionServer serve = [postfix, &handler](IpcConnection connection) {
    return ipc_connection_task(std::move(connection), postfix, handler);
  };
  co_await ipc_accept_loop(*listener, std::move(serve));
  co_return base::Error("the ipc accept loop ended", base::ErrorKind::kIo);
}

}  // namespace libquorvane::ipc

/*
 * Serves one local socket endpoint: it accepts connections in a loop, checks the peer on service
 * channels and passes decoded messages to an `IpcHandler`. `ipc_server_loop` opens the listener
 * and wraps `ipc_connection_task` in a `ConnectionServer`; the accept loop then spawns
 * `serve_accepted` per socket, which runs the peer check before a frame is read. Connections share
 * an atomic count, raised before the spawn and lowered when the coroutine ends. The handler and
 * the desktop source are held by reference, so they must outlive the connections still running.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_server.h"

namespace libquorvane::ipc {

namespace {

constexpr const char* kTarget = "libquorvane::ipc";
std::string repeats_suffix(std::uint64_t repeats) {
  return repeats >= 2 ? fmt::format(" (x{})", repeats) : std::string();
}

// The service check: root inline (no look-up), any other peer on the pool.
asio::awaitable<bool> authorize_service_peer(std::string postfix, int fd,
                                             const vqz_common::runtime::BlockingLane& checks,
                                             DesktopSessionSource& desktop) {
  auto credentials = read_peer_credentials(fd);
  if (credentials && credentials->uid == 0) {
    co_return ipc_authorize_credentials(postfix, credentials, desktop);
  }
  // Unreadable credentials also take this path, still as an empty value, so
  // `ipc_authorize_credentials` decides about them. `desktop` is captured by reference and must
  // stay alive while the check is in flight.
  auto check =
      checks.run([postfix = std::move(postfix), credentials = std::move(credentials), &desktop] {
        return ipc_authorize_credentials(postfix, credentials, desktop);
      });
  co_return co_await std::move(check);
}

// One accepted connection: its peer check, then its server. It counts as open until both end.
asio::awaitable<void> serve_accepted(IpcConnection connection, std::string postfix,
                                     ConnectionServer serve,
                                     vqz_common::runtime::BlockingLane peer_checks,
                                     DesktopSessionSource& desktop,
                                     std::shared_ptr<std::atomic<std::size_t>> open) {
  // Lowering the count in a destructor gives the slot back after a refused peer, a normal end or
  // an exception from `serve`. The shared pointer keeps the counter alive even if the accept
  // loop's frame is gone.
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> open;
    ~Release() { --*open; }
  } release{std::move(open)};
  if (vqz_common::config::is_service_postfix(postfix)) {
    const bool allowed =
        co_await authorize_service_peer(postfix, connection.native_handle(), peer_checks, desktop);
    if (!allowed) co_return;  // dropped unread: the socket closes here
  }
  co_await serve(std::move(connection));
}

asio::awaitable<void> ipc_connection_task(IpcConnection connection, std::string postfix,
                                          IpcHandler& handler, IpcServeLimits limits) {
  const bool service = postfix == "_service";
  connection.frames().codec().set_max_payload_length(limits.max_value_frame);
  for (bool first = true;; first = false) {
    // The time limit covers the first read; later reads are given none here, so a client may stay
    // connected between requests.
    auto read =
        first ? next_timeout(connection, limits.first_frame_limit.count()) : ipc_next(connection);
    auto next = co_await std::move(read);
    if (!next) {
      LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, next.error().message());
      co_return;
    }
    // A read can succeed without yielding a message. `_service` ends the connection then; other
    // channels skip it, and as `first` turns false on `continue`, the next read has no time limit.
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
    // Awaited before the next read, so requests on one connection are handled one at a time, in
    // order of arrival.
    co_await handler.handle_ipc_request(connection, std::move(**next));
  }
}

}  // namespace

asio::awaitable<std::optional<UnixSocket>> ipc_accept_or_pause(
    IpcListener& listener, vqz_common::runtime::RateLimitGate& failures,
    std::chrono::milliseconds pause, std::string_view what) {
  auto socket = co_await ipc_listener_accept(listener);
  if (socket) co_return std::move(*socket);
  if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(failures); opened) {
    LOG_ERROR(kTarget, "Couldn't get {}: {}{}", what, socket.error().message(),
              repeats_suffix(repeats));
  }
  // Without the pause, a lasting accept error such as having no file descriptors left would make
  // the caller's loop spin. `ec` takes the timer's error, so an interrupted wait does not throw
  // for it.
  asio::steady_timer wait(co_await asio::this_coro::executor, pause);
  boost::system::error_code ec;
  co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::nullopt;
}

asio::awaitable<void> ipc_accept_loop(IpcListener& listener, ConnectionServer serve,
                                      vqz_common::runtime::BlockingLane peer_checks,
                                      DesktopSessionSource& desktop, IpcServeLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  vqz_common::runtime::RateLimitGate accept_errors{std::chrono::seconds(5)};
  vqz_common::runtime::RateLimitGate over_limit{std::chrono::seconds(5)};
  for (;;) {
    auto socket =
        co_await ipc_accept_or_pause(listener, accept_errors, limits.accept_error_pause, "client");
    if (!socket) continue;
    IpcConnection connection(std::move(*socket));
    // With a limit of 2 and 2 connections open, 2 >= 2 closes the third. The count rises in this
    // loop alone, after this test, so it cannot pass the limit.
    if (open->load() >= limits.max_connections) {
      if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(over_limit); opened) {
        LOG_WARN(kTarget, "Closed a connection on ipc channel '{}': {} connections are open{}",
                 listener.postfix, limits.max_connections, repeats_suffix(repeats));
      }
      continue;  // the socket closes here
    }
    // Raised before the spawn: the new coroutine may not have started when the next socket
    // arrives, and the test above must already count it.
    ++*open;
    asio::co_spawn(
        executor,
        serve_accepted(std::move(connection), listener.postfix, serve, peer_checks, desktop, open),
        asio::detached);
  }
}

asio::awaitable<base::Error> ipc_server_loop(std::string postfix, IpcHandler& handler,
                                             vqz_common::runtime::BlockingLane peer_checks,
                                             DesktopSessionSource& desktop, IpcServeLimits limits) {
  auto listener = co_await ipc_server_start(postfix);
  if (!listener) co_return listener.error();
  // A named function, not a temporary in the co_await expression: g++ 12 destroys such a
  // temporary argument twice.
  ConnectionServer serve = [postfix, &handler, limits](IpcConnection connection) {
    // The coroutine gets its own copies of `postfix` and `limits` as parameters, so it does not
    // depend on this closure after the call; `handler` stays a reference.
    return ipc_connection_task(std::move(connection), postfix, handler, limits);
  };
  co_await ipc_accept_loop(*listener, std::move(serve), std::move(peer_checks), desktop, limits);
  co_return base::Error("the ipc accept loop ended", base::ErrorKind::kIo);
}

}  // namespace libquorvane::ipc

#include "src/ipc/ipc_connection.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_endpoint.h"

namespace libquorvane::ipc {

namespace {

using vqz_common::transport::AnyStream;

base::Error connect_error(const boost::system::error_code& ec) {
  const auto kind = ec == boost::system::errc::no_such_file_or_directory
                        ? base::ErrorKind::kNotFound
                    : ec == boost::system::errc::permission_denied ? base::ErrorKind::kPermission
                                                                   : base::ErrorKind::kIo;
  return base::Error(ec.message(), kind);
}

asio::awaitable<base::Result<IpcConnection>> connect_socket(std::string path) {
  UnixSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(asio::local::stream_protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(connect_error(ec));
  // Refused as the listening side refuses it; Asio's endpoint would throw for such a path.
  if (!fits_socket_address(path)) {
    co_return std::unexpected(
        connect_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category())));
  }
  const asio::local::stream_protocol::endpoint endpoint(path);
  // A listener whose backlog is full refuses a non-blocking connect with EAGAIN and leaves the
  // socket unconnected; Asio takes such a socket for connected once it turns writable, and the
  // peer credentials read next are then an unconnected socket's (uid 4294967295). So the
  // connect is tried again after short pauses until the listener takes it; the caller's limit
  // bounds the wait.
  asio::steady_timer pause(socket.get_executor());
  std::chrono::milliseconds wait{1};
  for (;;) {
    if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      co_await socket.async_wait(UnixSocket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      if (!ec && ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
        so_error = errno;
      }
      if (!ec && so_error != 0) ec.assign(so_error, boost::system::system_category());
      if (ec) co_return std::unexpected(connect_error(ec));
      break;
    }
    if (err != EAGAIN) {
      co_return std::unexpected(
          connect_error(boost::system::error_code(err, boost::system::system_category())));
    }
    pause.expires_after(wait);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(connect_error(ec));  // the caller's limit ended the wait
    wait = std::min(wait * 2, std::chrono::milliseconds(50));
  }
  co_return IpcConnection(std::move(socket));
}

}  // namespace

IpcConnection::IpcConnection(UnixSocket socket) : fd_(socket.native_handle()) {
  frames_ = vqz_common::transport::FrameConnection(AnyStream(std::move(socket)));
}

void IpcConnection::close() {
  if (fd_ >= 0) frames_.close();
  fd_ = -1;
}

asio::awaitable<base::Result<void>> IpcConnection::send_frame(
    std::span<const std::uint8_t> payload) {
  co_return co_await frames_.send(payload);
}

asio::awaitable<base::Result<std::optional<ByteVector>>> IpcConnection::next_frame() {
  co_return co_await frames_.next();
}

asio::awaitable<base::Result<IpcConnection>> connect_ipc_path(std::string path,
                                                              std::uint64_t timeout_ms) {
  co_return co_await timeout_future(timeout_ms, connect_socket(std::move(path)));
}

asio::awaitable<base::Result<IpcConnection>> connect_ipc_path_of(std::string path,
                                                                 std::uint64_t timeout_ms,
                                                                 std::uint32_t expected_uid) {
  auto connection = co_await connect_ipc_path(path, timeout_ms);
  if (!connection) co_return connection;
  auto cred = read_peer_credentials(connection->native_handle());
  if (!cred || (cred->uid != 0 && cred->uid != expected_uid)) {
    co_return base::make_error(
        fmt::format("refusing ipc endpoint {} served by uid {}, expected uid {} or root", path,
                    cred ? std::to_string(cred->uid) : std::string("unknown"), expected_uid),
        base::ErrorKind::kPermission);
  }
  co_return connection;
}

asio::awaitable<base::Result<IpcConnection>> ipc_connect(std::uint64_t timeout_ms,
                                                         std::string postfix) {
  // The routing lookup runs before the clock starts.
  std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  std::string path;
  DesktopSessionSource* desktop = route_main_ipc_to_user();
  if (uid == 0 && postfix.empty() && desktop) {
    auto routed = find_user_server_uid(*desktop);
    if (!routed) co_return std::unexpected(routed.error());
    uid = *routed;
    path = (vqz_common::config::ipc_dir(uid, "") / "ipc").string();
  } else {
    path = vqz_common::config::ipc_path(postfix);
  }
  // Another user's folder: say so rather than fail (or wait) as if no server ran.
  if (auto owned = check_ipc_dir_owner(postfix, path, uid); !owned)
    co_return std::unexpected(owned.error());
  co_return co_await connect_ipc_path_of(std::move(path), timeout_ms, uid);
}

asio::awaitable<base::Result<void>> ipc_send_raw(IpcConnection& connection,
                                                 std::span<const std::uint8_t> bytes) {
  co_return co_await connection.send_frame(bytes);
}

asio::awaitable<base::Result<ByteVector>> ipc_next_raw(IpcConnection& connection) {
  auto frame = co_await connection.next_frame();
  if (!frame || !*frame) co_return base::make_error(kResetByPeer, base::ErrorKind::kIo);
  co_return std::move(**frame);
}

}  // namespace libquorvane::ipc

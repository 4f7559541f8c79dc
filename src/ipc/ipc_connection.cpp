#include "src/ipc/ipc_connection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>

#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_endpoint.h"

namespace libquorvane::ipc {

namespace {

using vqz_common::transport::AnyStream;

asio::awaitable<base::Result<IpcConnection>> connect_socket(std::string path) {
  UnixSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    const auto kind = ec == boost::system::errc::no_such_file_or_directory
                          ? base::ErrorKind::kNotFound
                      : ec == boost::system::errc::permission_denied ? base::ErrorKind::kPermission
                                                                     : base::ErrorKind::kIo;
    co_return base::make_error(ec.message(), kind);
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

asio::awaitable<base::Result<std::optional<Bytes>>> IpcConnection::next_frame() {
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
  if (uid == 0 && postfix.empty() && route_main_ipc_to_user()) {
    auto routed = find_user_server_uid();
    if (!routed) co_return std::unexpected(routed.error());
    uid = *routed;
    path = (ipc_dir(uid, "") / "ipc").string();
  } else {
    path = ipc_path(postfix);
  }
  co_return co_await connect_ipc_path_of(std::move(path), timeout_ms, uid);
}

asio::awaitable<base::Result<void>> ipc_send_raw(IpcConnection& connection,
                                                 std::span<const std::uint8_t> bytes) {
  co_return co_await connection.send_frame(bytes);
}

asio::awaitable<base::Result<Bytes>> ipc_next_raw(IpcConnection& connection) {
  auto frame = co_await connection.next_frame();
  if (!frame || !*frame) co_return base::make_error(kResetByPeer, base::ErrorKind::kIo);
  co_return std::move(**frame);
}

}  // namespace libquorvane::ipc

#pragma once

// One connected local stream socket with the frame codec: the object both ends of a channel
// use. A value frame carries the JSON of one Data value, a raw frame opaque bytes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/frame_connection.h"

namespace libquorvane::ipc {

namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;
using ByteVector = std::vector<std::uint8_t>;

// Every IPC time limit is the runtime's timeout_future; a cancelled frame read keeps what it read
// buffered for the next one.
using vqz_common::runtime::kDeadlineElapsed;
using vqz_common::runtime::timeout_future;
inline constexpr const char* kResetByPeer = "reset by the peer";
inline constexpr std::uint64_t kDefaultTimeoutMs = 1000;

class IpcConnection {
 public:
  IpcConnection() = default;
  explicit IpcConnection(UnixSocket socket);

  IpcConnection(IpcConnection&&) noexcept = default;
  IpcConnection& operator=(IpcConnection&&) noexcept = default;

  // One frame out: flush when 8 KiB or more are pending, append, flush.
  asio::awaitable<base::Result<void>> send_frame(std::span<const std::uint8_t> payload);
  // The next frame's payload; std::nullopt at the end of the stream.
  asio::awaitable<base::Result<std::optional<ByteVector>>> next_frame();

  // The socket's descriptor (peer credentials), -1 when not connected.
  int native_handle() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();
  vqz_common::transport::FrameConnection& frames() { return frames_; }

 private:
  vqz_common::transport::FrameConnection frames_;
  int fd_ = -1;
};

// Connects to a socket path within the limit. Errors: "deadline has elapsed" or the system
// error of the connect.
asio::awaitable<base::Result<IpcConnection>> connect_ipc_path(std::string path,
                                                              std::uint64_t timeout_ms);

// The same, then refuses a server that runs neither as `expected_uid` nor as root, so that
// nothing (a password above all) goes to an endpoint someone else planted.
asio::awaitable<base::Result<IpcConnection>> connect_ipc_path_of(std::string path,
                                                                 std::uint64_t timeout_ms,
                                                                 std::uint32_t expected_uid);

// Connects to the endpoint of a postfix (with the root routing of the main channel); the server
// must run as the endpoint's user or as root.
asio::awaitable<base::Result<IpcConnection>> ipc_connect(std::uint64_t timeout_ms,
                                                         std::string postfix);

asio::awaitable<base::Result<void>> ipc_send_raw(IpcConnection& connection,
                                                 std::span<const std::uint8_t> bytes);
// The next frame's bytes; the end of the stream and any read error give "reset by the peer".
asio::awaitable<base::Result<ByteVector>> ipc_next_raw(IpcConnection& connection);

}  // namespace libquorvane::ipc

#pragma once

// The session stream over WebSocket: one payload per binary message, sealed once the key
// exchange has set a key. Opening it picks the TLS set-up the host's record names and falls back
// through the other set-ups when a connection fails.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/transport/any_stream.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "libs/vqz_common/transport/websocket_frame.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using transport::AnyStream;

// Keeps the two writers of a connection from splitting each other's frames: the stream writes
// its data frames itself, and the WebSocket layer writes its own control frames (a pong, the
// answer to a close) from inside a read. A control write waits while data frames are being
// written; data frames wait until the control frame under way has gone out whole, however many
// partial writes that takes. The control side and acquire() run on the connection's strand;
// try_hold() and release_elsewhere() are for a sender writing from its own thread.
class WsWriteGate : public std::enable_shared_from_this<WsWriteGate> {
 public:
  explicit WsWriteGate(const asio::any_io_executor& ex) : wake_(ex) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  void control_write(AnyStream& stream, ConstBuffers buffers, IoHandler handler);
  // Until no control frame is under way; the data frames then have the stream to themselves
  // until release().
  asio::awaitable<void> acquire();
  void release();
  // acquire() without waiting, from any thread: false while a control frame is under way or
  // the data frames already hold the stream.
  bool try_hold();
  // release() from outside the strand: control frames that waited meanwhile are started on
  // `strand`, and the data frames cannot take the stream back before they have gone out.
  void release_elsewhere(const asio::any_io_executor& strand);
  // Held by a sender writing from its own thread from its look at the socket to the end of its
  // write, and by whatever closes the socket: the sender never writes to a descriptor number
  // that was given back meanwhile (and that something else may have taken).
  std::mutex& socket_mutex() { return socket_mutex_; }

 private:
  void start_control(AnyStream& stream, ConstBuffers buffers, IoHandler handler);
  // Counts a control frame as under way from now on, so that no sender takes the stream first.
  void claim_control_locked(ConstBuffers buffers);
  void write_control(AnyStream& stream, ConstBuffers buffers, IoHandler handler);
  // The control writes that waited for the data frames, taken under the lock.
  std::deque<std::move_only_function<void()>> release_locked();

  std::mutex mutex_;
  std::mutex socket_mutex_;
  bool frames_busy_ = false;
  bool control_in_flight_ = false;
  // Bytes of the control frame under way not yet written.
  std::uint64_t control_left_ = 0;
  std::deque<std::move_only_function<void()>> deferred_;
  // Strand only.
  asio::steady_timer wake_;
};

// The byte stream under a WebSocket connection (TCP, TLS, or a proxy tunnel of either).
class WsLayer {
 public:
  using executor_type = asio::any_io_executor;
  explicit WsLayer(AnyStream stream)
      : stream_(std::move(stream)), gate_(std::make_shared<WsWriteGate>(stream_.get_executor())) {}
  WsLayer(WsLayer&&) noexcept = default;
  WsLayer& operator=(WsLayer&&) noexcept = default;

  executor_type get_executor() const { return stream_.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  // The WebSocket layer's own writes (the handshake, control frames) pass the gate.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, ConstBuffers b) {
          gate_->control_write(stream_, b, IoHandler(std::move(handler)));
        },
        token, ConstBuffers::from(buffers));
  }
  AnyStream& stream() { return stream_; }
  WsWriteGate& gate() { return *gate_; }

 private:
  AnyStream stream_;
  std::shared_ptr<WsWriteGate> gate_;
};

// Found by Beast through argument-dependent look-up: how to close and tear down the layer.
inline void beast_close_socket(WsLayer& layer) {
  std::lock_guard lock(layer.gate().socket_mutex());
  layer.stream().close();
}
void teardown(beast::role_type role, WsLayer& layer, boost::system::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type, WsLayer& layer, Handler&& handler) {
  {
    std::lock_guard lock(layer.gate().socket_mutex());
    layer.stream().shutdown_send();
    layer.stream().close();
  }
  asio::post(layer.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code()); });
}

using WsConnection = beast::websocket::stream<WsLayer>;

struct WsConnected {
  std::unique_ptr<WsConnection> connection;
  tcp::endpoint local_addr;
  // The end that accepted the upgrade: its frames go unmasked, as the protocol wants of a
  // server (a client masks every frame).
  bool accepted = false;
};

// One connect attempt; a fallback makes a new one with changed TLS kind and acceptance.
struct ConnectAttempt {
  std::string url;
  std::optional<tcp::endpoint> local_addr;
  std::optional<config::Socks5Server> proxy;
  std::uint64_t timeout_ms = 0;
  TlsType tls_type = TlsType::kBuiltinTls;
  bool kind_recorded = false;
  std::optional<bool> accept_invalid_certs;
  std::optional<bool> initial_accept_invalid_certs;
  // Where the set-up that worked is recorded; never null.
  TlsMemory* tls_memory = nullptr;
};

asio::awaitable<base::Result<WsConnected>> connect_websocket(ConnectAttempt attempt);

// Opens the stream, through `proxy` when given, starting from and recording into `memory`. The
// first form reads the proxy settings itself.
asio::awaitable<base::Result<transport::FramedStream>> open_websocket(
    std::string url, std::optional<tcp::endpoint> local_addr, std::uint64_t timeout_ms,
    TlsMemory& memory);
asio::awaitable<base::Result<transport::FramedStream>> open_websocket(
    std::string url, std::optional<tcp::endpoint> local_addr, std::uint64_t timeout_ms,
    TlsMemory& memory, std::optional<config::Socks5Server> proxy);

class WebSocketStream final : public transport::Transport {
 public:
  // What direct sends write before the sender waits its turn on the runtime once.
  static constexpr std::size_t kDirectSendBudget = 256 * 1024;

  WebSocketStream(WsConnected connected, std::uint64_t send_timeout_ms);
  ~WebSocketStream() override;

  transport::TransportKind kind() const override { return transport::TransportKind::kWebSocket; }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override {
    return websocket_send(bytes);
  }
  // Once keys are installed nothing leaves this stream in the clear, these bytes included.
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override {
    return websocket_send(bytes);
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override;
  // A read still under way when the deadline passes stays pending for the next receive; a
  // message that arrives in the turn the deadline fires is returned, never dropped.
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> recv_timeout(
      std::uint64_t ms) override;

  asio::awaitable<base::Result<void>> websocket_send(std::span<const std::uint8_t> payload);
  asio::awaitable<base::Result<void>> websocket_send_message(std::span<const std::uint8_t> bytes);

  transport::SessionEncryption* encryption() override {
    return encryption_ ? &*encryption_ : nullptr;
  }
  void set_encryption(transport::SessionEncryption e, transport::StreamThreads&) override;
  void clear_encryption() override;
  void set_send_timeout(std::uint64_t ms) override { send_timeout_ms_ = ms; }
  tcp::endpoint local_addr() const override { return local_addr_; }
  void close() override;
  // The largest message read from now on (WebSocket's own default: 16 MiB); a read under way
  // takes it for the frames it has not begun yet.
  void set_max_message_size(std::size_t max);

 private:
  struct Reader;
  struct Message;
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> receive(
      std::optional<std::uint64_t> timeout_ms);
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> receive_on_strand(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  asio::awaitable<base::Result<void>> send(std::span<const std::uint8_t> bytes, bool seal);
  // The whole send on the caller's thread when the connection is plain TCP, nothing else is
  // being written and the socket takes the frame at once (no strand, no timer); the frame's
  // batch number when the socket took only part of it (the rest leaves first with the next
  // batch); std::nullopt when the send must go through the strand from the start.
  struct Direct {
    std::optional<base::Result<void>> done;
    std::uint64_t batch = 0;
    // The sender has written its share directly and lets the runtime's other work run first.
    bool yield = false;
  };
  std::optional<Direct> send_direct(std::span<const std::uint8_t> bytes, bool seal);
  asio::awaitable<base::Result<void>> send_on_strand(std::span<const std::uint8_t> bytes, bool seal,
                                                     std::uint64_t queued_batch);
  // The payload, an error or the end; std::nullopt for a message that is skipped.
  std::optional<base::Result<std::optional<base::proto::Bytes>>> deliver(Message message);
  // Frames `bytes` (sealed first when `seal`) onto the next batch; returns its number. Holds
  // write_mutex_.
  std::uint64_t frame_locked(std::span<const std::uint8_t> bytes, bool seal);
  // Frames `bytes` onto the next batch (unless `queued_batch` names the batch a direct send
  // left its rest in) and waits until that batch has been written; the first sender to find no
  // batch under way writes the batches itself.
  asio::awaitable<base::Result<void>> queue_frame(std::span<const std::uint8_t> bytes, bool seal,
                                                  std::uint64_t queued_batch);
  asio::awaitable<void> write_batches();
  base::Result<void> write_failed() const;

  // Every operation on the connection (the reader, each send) runs here: Beast allows one read
  // and one write at a time only from one strand, and the program's runtime has many threads.
  // A direct send writes from the caller's thread instead, under write_mutex_ and the gate.
  asio::any_io_executor strand_;
  std::shared_ptr<Reader> reader_;
  tcp::endpoint local_addr_;
  std::optional<transport::SessionEncryption> encryption_;
  std::uint64_t send_timeout_ms_ = 0;
  // The accepting end: frames unmasked.
  bool accepted_ = false;

  // Guards the sending state below (and the sealing): direct sends run on the callers' threads,
  // the batches on the strand, close() on any thread.
  mutable std::mutex write_mutex_;
  // Frames queued for the next write: `queued_[queued_sent_, queued_used_)`; the first
  // `queued_sent_` bytes are a direct send's that the socket already took. The storage is kept
  // between batches (zeroed only when it grows).
  std::vector<std::uint8_t> queued_;
  std::size_t queued_used_ = 0;
  std::size_t queued_sent_ = 0;
  // A direct send left part of a frame unwritten: the gate stays held for the batch that
  // finishes it, so that no control frame lands inside it.
  bool gate_held_ = false;
  std::vector<std::uint8_t> writing_;
  bool writer_running_ = false;
  // Bytes direct sends may still write before the sender lets the runtime run its other work.
  std::size_t direct_budget_ = kDirectSendBudget;
  // The number the queued frames go out as, and the last batch written.
  std::uint64_t next_batch_ = 1;
  std::uint64_t written_batch_ = 0;
  // The first write error; the stream sends nothing after it.
  boost::system::error_code write_error_;
  // Woken (cancelled) whenever a batch has gone out or the writing failed. Strand only.
  asio::steady_timer batch_written_;
  WsMaskKeys mask_keys_;
};

}  // namespace vqz_common::transport

#pragma once

// The session stream over WebSocket: one payload per binary message, sealed once the key
// exchange has set a key. Opening it picks the TLS set-up the host's record names and falls back
// through the other set-ups when a connection fails.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/transport/any_stream.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using transport::AnyStream;

// The byte stream under a WebSocket connection (TCP, TLS, or a proxy tunnel of either).
class WsLayer {
 public:
  using executor_type = asio::any_io_executor;
  explicit WsLayer(AnyStream stream) : stream_(std::move(stream)) {}
  WsLayer(WsLayer&&) noexcept = default;
  WsLayer& operator=(WsLayer&&) noexcept = default;

  executor_type get_executor() const { return stream_.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }
  AnyStream& stream() { return stream_; }

 private:
  AnyStream stream_;
};

// Found by Beast through argument-dependent look-up: how to close and tear down the layer.
inline void beast_close_socket(WsLayer& layer) { layer.stream().close(); }
void teardown(beast::role_type role, WsLayer& layer, boost::system::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type, WsLayer& layer, Handler&& handler) {
  layer.stream().shutdown_send();
  layer.stream().close();
  asio::post(layer.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code()); });
}

using WsConnection = beast::websocket::stream<WsLayer>;

struct WsConnected {
  std::unique_ptr<WsConnection> connection;
  tcp::endpoint local_addr;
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
  void set_encryption(transport::SessionEncryption e, transport::StreamThreads&) override {
    encryption_ = std::move(e);
  }
  void clear_encryption() override { encryption_.reset(); }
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
  asio::awaitable<base::Result<void>> send_on_strand(std::span<const std::uint8_t> bytes,
                                                     bool seal);
  // The payload, an error or the end; std::nullopt for a message that is skipped.
  std::optional<base::Result<std::optional<base::proto::Bytes>>> deliver(Message message);

  // Every operation on the connection (the reader, each send) runs here: Beast allows one read
  // and one write at a time only from one strand, and the program's runtime has many threads.
  asio::any_io_executor strand_;
  std::shared_ptr<Reader> reader_;
  tcp::endpoint local_addr_;
  std::optional<transport::SessionEncryption> encryption_;
  std::uint64_t send_timeout_ms_ = 0;
};

}  // namespace vqz_common::transport

#include "libs/vqz_common/transport/websocket_stream.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>

#include "libs/base/url.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/proxy_connector.h"

namespace vqz_common::transport {

namespace {

constexpr const char* kTarget = "vqz_common::websocket";
// Batch storage above this is given back once written.
constexpr std::size_t kKeptBatchBytes = 4 * 1024 * 1024;
namespace ws = beast::websocket;

struct WsUrl {
  std::string scheme;
  std::string host;         // for name look-up, TLS and the proxy target (IPv6 without brackets)
  std::string host_header;  // host[:port] as the URL writes it
  std::string target;       // path and query
  std::optional<std::uint16_t> explicit_port;
  std::uint16_t port = 0;
};

std::expected<WsUrl, std::string> parse_ws_url(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return std::unexpected(fmt::format("URL error: {}", base::url_error_text(url.error())));
  if (url->scheme != "ws" && url->scheme != "wss") {
    return std::unexpected(std::string("URL error: URL scheme not supported"));
  }
  if (!url->host || url->host->serialized.empty()) {
    return std::unexpected(std::string("URL error: No host name in the URL"));
  }
  WsUrl out;
  out.scheme = url->scheme;
  out.host = url->host->name();
  out.host_header = std::string(url->host_and_port());
  out.target = url->path_and_query();
  out.explicit_port = url->port;
  out.port = url->port_or_known_default().value_or(0);
  return out;
}

struct AttemptOutcome {
  std::optional<WsConnected> connected;
  std::string error;
  bool fallback = false;  // a failure that the next TLS set-up may cure
  bool redirect = false;  // the server answered the upgrade with a 3xx status
};

AttemptOutcome failure(std::string text, bool fallback) {
  AttemptOutcome out;
  out.error = std::move(text);
  out.fallback = fallback;
  return out;
}

asio::awaitable<AttemptOutcome> handshake(AnyStream stream, tcp::endpoint local, const WsUrl& url,
                                          const std::optional<TlsClientConfig>& connector) {
  if (connector) {
    auto secured = co_await tls_client_handshake(std::move(stream), *connector, url.host);
    if (!secured) co_return failure(secured.error().message(), true);
    stream = std::move(secured->stream);
  }
  auto connection = std::make_unique<WsConnection>(WsLayer(std::move(stream)));
  // The upgrade request carries only what the protocol needs.
  connection->set_option(ws::stream_base::decorator(
      [](ws::request_type& request) { request.erase(beast::http::field::user_agent); }));
  ws::response_type response;
  auto [ec] = co_await connection->async_handshake(response, url.host_header, url.target,
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == ws::error::upgrade_declined) {
      AttemptOutcome out = failure(
          fmt::format("HTTP error: {} {}", response.result_int(), std::string(response.reason())),
          true);
      out.redirect = response.result_int() >= 300 && response.result_int() <= 399;
      co_return out;
    }
    co_return failure(ec.message(), true);
  }
  connection->binary(true);
  // One frame per message, masked in large steps: the client role must mask every byte.
  connection->auto_fragment(false);
  connection->write_buffer_bytes(64 * 1024);
  AttemptOutcome out;
  out.connected = WsConnected{std::move(connection), local};
  co_return out;
}

asio::awaitable<AttemptOutcome> attempt_direct(WsUrl url,
                                               std::optional<TlsClientConfig> connector) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return failure(rec.message(), true);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec, endpoint] =
      co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return failure(cec.message(), true);
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return failure(ec.message(), false);
  co_return co_await handshake(AnyStream(std::move(socket)), local, url, connector);
}

}  // namespace

namespace {

// The length of the control frame whose start `buffers` hold (its header whole in them), or 0
// when they do not start a control frame (the upgrade request, for instance).
std::uint64_t control_frame_length(const ConstBuffers& buffers) {
  std::array<std::uint8_t, 2> head{};
  if (asio::buffer_copy(asio::buffer(head), buffers) < head.size()) return 0;
  const std::uint8_t opcode = head[0] & 0x0f;
  if ((head[0] & 0x80) == 0 || opcode < 0x8 || opcode > 0xa) return 0;
  const std::uint64_t length = head[1] & 0x7f;
  if (length > 125) return 0;
  return 2 + ((head[1] & 0x80) != 0 ? 4 : 0) + length;
}

}  // namespace

void WsWriteGate::control_write(AnyStream& stream, ConstBuffers buffers, IoHandler handler) {
  {
    std::lock_guard lock(mutex_);
    if (frames_busy_) {
      deferred_.emplace_back(
          [self = shared_from_this(), &stream, buffers, h = std::move(handler)]() mutable {
            self->start_control(stream, buffers, std::move(h));
          });
      return;
    }
    // Claimed before the lock goes: a sender on another thread must not take the stream
    // between this look and the write.
    claim_control_locked(buffers);
  }
  write_control(stream, buffers, std::move(handler));
}

void WsWriteGate::claim_control_locked(ConstBuffers buffers) {
  if (control_left_ == 0) control_left_ = control_frame_length(buffers);
  control_in_flight_ = true;
}

void WsWriteGate::start_control(AnyStream& stream, ConstBuffers buffers, IoHandler handler) {
  {
    std::lock_guard lock(mutex_);
    claim_control_locked(buffers);
  }
  write_control(stream, buffers, std::move(handler));
}

void WsWriteGate::write_control(AnyStream& stream, ConstBuffers buffers, IoHandler handler) {
  auto ex = asio::get_associated_executor(handler, stream.get_executor());
  stream.async_write_some(
      buffers, asio::bind_executor(ex, [self = shared_from_this(), h = std::move(handler)](
                                           error_code ec, std::size_t n) mutable {
        bool done = false;
        {
          std::lock_guard lock(self->mutex_);
          self->control_in_flight_ = false;
          self->control_left_ =
              ec ? 0 : self->control_left_ - std::min<std::uint64_t>(n, self->control_left_);
          done = self->control_left_ == 0;
        }
        if (done) self->wake_.cancel();
        std::move(h)(ec, n);
      }));
}

asio::awaitable<void> WsWriteGate::acquire() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!control_in_flight_ && control_left_ == 0) {
        frames_busy_ = true;
        co_return;
      }
    }
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool WsWriteGate::try_hold() {
  std::lock_guard lock(mutex_);
  if (frames_busy_ || control_in_flight_ || control_left_ != 0) return false;
  frames_busy_ = true;
  return true;
}

std::deque<std::move_only_function<void()>> WsWriteGate::release_locked() {
  frames_busy_ = false;
  // Counted as under way from now on, before they start: a direct send must not write first.
  if (!deferred_.empty()) control_in_flight_ = true;
  return std::exchange(deferred_, {});
}

void WsWriteGate::release() {
  std::deque<std::move_only_function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = release_locked();
  }
  // The WebSocket layer has one write of its own under way at most.
  for (auto& next : waiting) next();
}

void WsWriteGate::release_elsewhere(const asio::any_io_executor& strand) {
  std::deque<std::move_only_function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = release_locked();
  }
  if (waiting.empty()) return;
  asio::post(strand, [waiting = std::move(waiting)]() mutable {
    for (auto& next : waiting) next();
  });
}

void teardown(beast::role_type, WsLayer& layer, boost::system::error_code& ec) {
  std::lock_guard lock(layer.gate().socket_mutex());
  layer.stream().shutdown_send();
  layer.stream().close();
  ec = {};
}

// Connects through the proxy, then runs TLS and the upgrade over the tunnel. A proxy failure
// is final; a TLS or upgrade failure may be cured by the next TLS set-up.
asio::awaitable<AttemptOutcome> connect_via_proxy(WsUrl url, std::string target,
                                                  std::optional<tcp::endpoint> local_addr,
                                                  config::Socks5Server settings,
                                                  std::uint64_t timeout_ms, TlsMemory& memory,
                                                  std::optional<TlsClientConfig> connector) {
  auto proxied = co_await proxy_connect_stream(std::move(target), local_addr, std::move(settings),
                                               timeout_ms, memory);
  if (!proxied) co_return failure(proxied.error().message(), false);
  co_return co_await handshake(std::move(proxied->stream), proxied->local_addr, url, connector);
}

asio::awaitable<base::Result<WsConnected>> connect_websocket(ConnectAttempt attempt) {
  auto url = parse_ws_url(attempt.url);
  if (!url) co_return base::make_error(url.error());

  std::optional<TlsClientConfig> connector;
  const bool accept = attempt.accept_invalid_certs == true;
  if (attempt.tls_type == TlsType::kNativeTls) {
    auto config = native_tls_config(accept);
    if (!config) co_return std::unexpected(config.error());
    connector = std::move(*config);
  } else if (attempt.tls_type == TlsType::kBuiltinTls) {
    if (accept) {
      connector = unverified_tls_config();
    } else if (auto config = verified_tls_config()) {
      connector = std::move(*config);
    } else {
      LOG_WARN(kTarget, "Failed to get client config: {}, fallback to default connector",
               config.error().message());
      // The default set-up still verifies certificates and names.
      auto fallback = default_tls_config();
      if (!fallback) co_return std::unexpected(fallback.error());
      connector = std::move(*fallback);
    }
  }

  if (attempt.proxy && url->scheme != "ws" && url->scheme != "wss") {
    co_return base::make_error("Invalid WebSocket URL scheme", base::ErrorKind::kInvalidData);
  }
  std::string target = url->host.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", url->host, url->port)
                           : fmt::format("{}:{}", url->host, url->port);
  auto op = attempt.proxy
                ? connect_via_proxy(*url, std::move(target), attempt.local_addr, *attempt.proxy,
                                    attempt.timeout_ms, *attempt.tls_memory, connector)
                : attempt_direct(*url, connector);
  auto outcome =
      co_await transport::timeout_future<AttemptOutcome>(attempt.timeout_ms, std::move(op));
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->connected) {
    attempt.tls_memory->record(attempt.url, attempt.tls_type, accept);
    co_return std::move(*outcome->connected);
  }
  if (!outcome->fallback) co_return base::make_error(outcome->error);

  const auto kind_name = tls_type_name(attempt.tls_type);
  if (attempt.tls_type == TlsType::kNativeTls && !attempt.accept_invalid_certs) {
    LOG_WARN(kTarget,
             "WebSocket connection to {} with native TLS failed ({}); accepting invalid "
             "certificates next",
             attempt.url, outcome->error);
    ConnectAttempt next = attempt;
    next.accept_invalid_certs = true;
    co_return co_await connect_websocket(std::move(next));
  }
  if (attempt.tls_type == TlsType::kBuiltinTls && !attempt.accept_invalid_certs) {
    LOG_WARN(kTarget,
             "WebSocket connection to {} with the built-in TLS failed ({}); accepting "
             "invalid certificates next",
             attempt.url, outcome->error);
    ConnectAttempt next = attempt;
    next.accept_invalid_certs = true;
    co_return co_await connect_websocket(std::move(next));
  }
  if (attempt.tls_type == TlsType::kBuiltinTls && !attempt.kind_recorded) {
    LOG_WARN(kTarget,
             "WebSocket connection to {} with the built-in TLS failed ({}); trying "
             "native TLS next",
             attempt.url, outcome->error);
    ConnectAttempt next = attempt;
    next.tls_type = TlsType::kNativeTls;
    next.accept_invalid_certs = attempt.initial_accept_invalid_certs;
    next.kind_recorded = false;
    co_return co_await connect_websocket(std::move(next));
  }
  LOG_ERROR(kTarget, "WebSocket connection failed with tls_type {}: {}, {}", kind_name, attempt.url,
            outcome->error);
  if (outcome->redirect) {
    co_return base::make_error(fmt::format(
        "WebSocket connection failed ({}). The server may not support WebSocket.", outcome->error));
  }
  co_return base::make_error(fmt::format("WebSocket error: {}", outcome->error));
}

asio::awaitable<base::Result<transport::FramedStream>> open_websocket(
    std::string url, std::optional<tcp::endpoint> local_addr, std::uint64_t timeout_ms,
    TlsMemory& memory, std::optional<config::Socks5Server> proxy) {
  ConnectAttempt attempt;
  attempt.tls_memory = &memory;
  auto recorded = memory.tls_type(url);
  attempt.tls_type = recorded.value_or(TlsType::kBuiltinTls);
  attempt.kind_recorded = recorded.has_value();
  attempt.accept_invalid_certs =
      url.starts_with("ws://") ? std::optional<bool>(false) : memory.accept_invalid_certs(url);
  attempt.initial_accept_invalid_certs = attempt.accept_invalid_certs;
  attempt.url = std::move(url);
  attempt.local_addr = local_addr;
  attempt.proxy = std::move(proxy);
  attempt.timeout_ms = timeout_ms;
  auto connected = co_await connect_websocket(std::move(attempt));
  if (!connected) co_return std::unexpected(connected.error());
  co_return transport::FramedStream(
      std::make_unique<WebSocketStream>(std::move(*connected), timeout_ms));
}

asio::awaitable<base::Result<transport::FramedStream>> open_websocket(
    std::string url, std::optional<tcp::endpoint> local_addr, std::uint64_t timeout_ms,
    TlsMemory& memory) {
  co_return co_await open_websocket(std::move(url), local_addr, timeout_ms, memory,
                                    config::get_socks());
}

// One message as the read left it: the read's own error, the frame kind and the bytes.
struct WebSocketStream::Message {
  boost::system::error_code ec;
  bool text = false;
  std::vector<std::uint8_t> bytes;
};

// The read under way, kept apart from the stream so that a receive time-out leaves it running:
// its message waits in the channel for the next receive. Lives on the stream's strand.
struct WebSocketStream::Reader : std::enable_shared_from_this<Reader> {
  // The leading error code is the channel's own (a cancelled take); the read's is in Message.
  using Channel = asio::experimental::channel<void(boost::system::error_code, Message)>;
  Reader(std::unique_ptr<WsConnection> c, asio::any_io_executor s)
      : connection(std::move(c)), strand(std::move(s)), channel(strand, 1) {}

  void start() {
    if (pending) return;
    pending = true;
    asio::co_spawn(
        strand,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          auto [ec, n] = co_await self->connection->async_read(self->buffer,
                                                               asio::as_tuple(asio::use_awaitable));
          Message message;
          message.ec = ec;
          message.text = self->connection->got_text();
          auto data = self->buffer.cdata();
          message.bytes.assign(static_cast<const std::uint8_t*>(data.data()),
                               static_cast<const std::uint8_t*>(data.data()) + n);
          self->buffer.consume(self->buffer.size());
          co_await self->channel.async_send(boost::system::error_code(), std::move(message),
                                            asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }

  // The message of the read under way; a cancelled wait leaves it in the channel.
  asio::awaitable<base::Result<Message>> take() {
    auto [ec, message] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kCancelled);
    co_return std::move(message);
  }

  std::unique_ptr<WsConnection> connection;
  asio::any_io_executor strand;
  beast::flat_buffer buffer;
  Channel channel;
  bool pending = false;
};

WebSocketStream::WebSocketStream(WsConnected connected, std::uint64_t send_timeout_ms)
    : strand_(runtime::strand_for(connected.connection->get_executor())),
      reader_(std::make_shared<Reader>(std::move(connected.connection), strand_)),
      local_addr_(connected.local_addr),
      send_timeout_ms_(send_timeout_ms),
      accepted_(connected.accepted),
      batch_written_(strand_) {
  batch_written_.expires_at(std::chrono::steady_clock::time_point::max());
}

WebSocketStream::~WebSocketStream() { close(); }

void WebSocketStream::set_max_message_size(std::size_t max) {
  if (!reader_) return;
  asio::post(strand_, [reader = reader_, max] { reader->connection->read_message_max(max); });
}

void WebSocketStream::close() {
  if (!reader_) return;
  // Under the sending lock: a direct send never writes to a descriptor number that close() has
  // given back (and something else may have taken since).
  std::lock_guard lock(write_mutex_);
  auto& layer = reader_->connection->next_layer();
  std::lock_guard socket_lock(layer.gate().socket_mutex());
  layer.stream().close();
}

void WebSocketStream::set_encryption(transport::SessionEncryption e, transport::StreamThreads&) {
  std::lock_guard lock(write_mutex_);
  encryption_ = std::move(e);
}

void WebSocketStream::clear_encryption() {
  std::lock_guard lock(write_mutex_);
  encryption_.reset();
}

asio::awaitable<base::Result<void>> WebSocketStream::websocket_send(
    std::span<const std::uint8_t> payload) {
  co_return co_await send(payload, true);
}

asio::awaitable<base::Result<void>> WebSocketStream::websocket_send_message(
    std::span<const std::uint8_t> bytes) {
  co_return co_await send(bytes, false);
}

asio::awaitable<base::Result<void>> WebSocketStream::send(std::span<const std::uint8_t> bytes,
                                                          bool seal) {
  std::uint64_t queued_batch = 0;
  if (auto direct = send_direct(bytes, seal)) {
    if (direct->done) {
      // A sender that always finds room in the socket would never let the runtime run the
      // rest of its work on this thread (the reader's among it): now and then it waits its turn.
      if (direct->yield) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return std::move(*direct->done);
    }
    queued_batch = direct->batch;
  }
  co_return co_await asio::co_spawn(strand_, send_on_strand(bytes, seal, queued_batch),
                                    asio::use_awaitable);
}

std::optional<WebSocketStream::Direct> WebSocketStream::send_direct(
    std::span<const std::uint8_t> bytes, bool seal) {
  std::lock_guard lock(write_mutex_);
  if (write_error_) return Direct{write_failed()};
  if (writer_running_ || queued_used_ != 0) return std::nullopt;
  auto& layer = reader_->connection->next_layer();
  auto* socket = layer.stream().get_if<tcp::socket>();
  if (socket == nullptr || !layer.gate().try_hold()) return std::nullopt;
  // Whatever closes the socket waits for this write to end.
  std::unique_lock socket_lock(layer.gate().socket_mutex());
  if (!socket->is_open()) {
    socket_lock.unlock();
    layer.gate().release_elsewhere(strand_);
    return std::nullopt;
  }
  // The accepting end's unsealed frames go out from the caller's bytes behind a header of their
  // own, in one gathering write; everything else is framed into the batch buffer (masking or
  // sealing is the one copy).
  const bool gather = accepted_ && !(seal && encryption_);
  std::array<std::uint8_t, kWsMaxClientHeader> head{};
  std::size_t header = 0;
  std::size_t total = 0;
  std::uint64_t batch = next_batch_;
  ssize_t n = 0;
  if (gather) {
    header = ws_server_frame_header(head, kWsOpcodeBinary, bytes.size());
    total = header + bytes.size();
    std::array<iovec, 2> iov{iovec{head.data(), header},
                             iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = bytes.empty() ? 1 : 2;
    n = ::sendmsg(socket->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    batch = frame_locked(bytes, seal);
    total = queued_used_;
    n = ::send(socket->native_handle(), queued_.data(), total, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    write_error_ = error_code(errno, boost::system::system_category());
    queued_used_ = 0;
    layer.gate().release_elsewhere(strand_);
    return Direct{write_failed()};
  }
  const auto written = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  if (written == total) {
    queued_used_ = 0;
    written_batch_ = next_batch_++;
    layer.gate().release_elsewhere(strand_);
    Direct sent{base::Result<void>{}};
    if (written >= direct_budget_) {
      direct_budget_ = kDirectSendBudget;
      sent.yield = true;
    } else {
      direct_budget_ -= written;
    }
    return sent;
  }
  // The socket is full: the strand writes the rest when it has room, and the gate stays held
  // until it has.
  if (gather) {
    // The rest is the caller's, who may let go of it once this send returns: it is kept.
    if (total - written > queued_.size()) queued_.resize(total - written);
    const std::size_t from_header = std::min(written, header);
    std::memcpy(queued_.data(), head.data() + from_header, header - from_header);
    const std::size_t from_payload = written > header ? written - header : 0;
    if (bytes.size() > from_payload) {
      std::memcpy(queued_.data() + header - from_header, bytes.data() + from_payload,
                  bytes.size() - from_payload);
    }
    queued_used_ = total - written;
  } else {
    queued_sent_ = written;
  }
  gate_held_ = true;
  return Direct{std::nullopt, batch};
}

asio::awaitable<base::Result<void>> WebSocketStream::send_on_strand(
    std::span<const std::uint8_t> bytes, bool seal, std::uint64_t queued_batch) {
  if (send_timeout_ms_ == 0) co_return co_await queue_frame(bytes, seal, queued_batch);
  co_return co_await runtime::timeout_future(send_timeout_ms_,
                                             queue_frame(bytes, seal, queued_batch));
}

base::Result<void> WebSocketStream::write_failed() const {
  return base::make_error(write_error_.message(), base::ErrorKind::kIo);
}

std::uint64_t WebSocketStream::frame_locked(std::span<const std::uint8_t> bytes, bool seal) {
  const bool sealing = seal && encryption_;
  const std::size_t payload = bytes.size() + (sealing ? transport::kSealOverhead : 0);
  const std::size_t need = queued_used_ + kWsMaxClientHeader + payload;
  if (need > queued_.size()) queued_.resize(std::max(need, queued_.size() * 2));
  std::uint8_t* frame = queued_.data() + queued_used_;
  const std::span<std::uint8_t, kWsMaxClientHeader> head(frame, kWsMaxClientHeader);
  if (accepted_) {
    const std::size_t header = ws_server_frame_header(head, kWsOpcodeBinary, payload);
    std::uint8_t* body = frame + header;
    if (sealing) {
      encryption_->seal_into(bytes, std::span<std::uint8_t>(body, payload));
    } else if (!bytes.empty()) {
      std::memcpy(body, bytes.data(), bytes.size());
    }
    queued_used_ += header + payload;
  } else {
    const WsMaskKey key = mask_keys_.next();
    const std::size_t header = ws_client_frame_header(head, kWsOpcodeBinary, payload, key);
    std::uint8_t* body = frame + header;
    if (sealing) {
      // Sealed straight into the frame and masked where it lies: the payload is copied once.
      encryption_->seal_into(bytes, std::span<std::uint8_t>(body, payload));
      ws_mask(body, body, payload, key);
    } else {
      ws_mask(body, bytes.data(), bytes.size(), key);
    }
    queued_used_ += header + payload;
  }
  return next_batch_;
}

asio::awaitable<base::Result<void>> WebSocketStream::queue_frame(
    std::span<const std::uint8_t> bytes, bool seal, std::uint64_t queued_batch) {
  std::uint64_t batch = queued_batch;
  bool write = false;
  bool held = false;
  std::optional<base::Result<void>> failed;
  {
    std::lock_guard lock(write_mutex_);
    if (write_error_) {
      failed = write_failed();
      // The rest of a direct send will not go now: it keeps no control frame out.
      if (!writer_running_) held = std::exchange(gate_held_, false);
    } else {
      if (batch == 0) batch = frame_locked(bytes, seal);
      write = !writer_running_;
    }
  }
  if (held) reader_->connection->next_layer().gate().release_elsewhere(strand_);
  if (failed) co_return std::move(*failed);
  if (write) co_await write_batches();
  for (;;) {
    {
      std::lock_guard lock(write_mutex_);
      if (written_batch_ >= batch) co_return base::Result<void>{};
      if (write_error_) co_return write_failed();
    }
    co_await batch_written_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> WebSocketStream::write_batches() {
  // Whatever ends the writing (an error, the caller's time-out cancelling it) leaves no sender
  // waiting for a batch that will never go.
  struct Running {
    WebSocketStream& self;
    bool done = false;
    explicit Running(WebSocketStream& s) : self(s) {
      std::lock_guard lock(self.write_mutex_);
      self.writer_running_ = true;
    }
    ~Running() {
      bool held = false;
      {
        std::lock_guard lock(self.write_mutex_);
        self.writer_running_ = false;
        if (!done && !self.write_error_) self.write_error_ = asio::error::operation_aborted;
        // The rest of a direct send that will not be written now keeps no control frame out.
        if (self.write_error_) held = std::exchange(self.gate_held_, false);
      }
      if (held) self.reader_->connection->next_layer().gate().release_elsewhere(self.strand_);
      self.batch_written_.cancel();
    }
  } running(*this);
  auto& layer = reader_->connection->next_layer();
  auto reader = reader_;  // the connection outlives the writing
  for (;;) {
    std::size_t from = 0;
    std::size_t size = 0;
    std::uint64_t batch = 0;
    bool held = false;
    {
      std::lock_guard lock(write_mutex_);
      if (queued_used_ == 0 || write_error_) break;
      std::swap(queued_, writing_);
      from = std::exchange(queued_sent_, 0);
      size = std::exchange(queued_used_, 0);
      held = std::exchange(gate_held_, false);
      batch = next_batch_++;
    }
    error_code ec;
    {
      if (!held) co_await layer.gate().acquire();
      struct Release {
        WsWriteGate& gate;
        ~Release() { gate.release(); }
      } release{layer.gate()};
      auto [wec, n] = co_await asio::async_write(layer.stream(),
                                                 asio::buffer(writing_.data() + from, size - from),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)n;
      ec = wec;
    }
    {
      std::lock_guard lock(write_mutex_);
      if (ec) {
        write_error_ = ec;
        break;
      }
      written_batch_ = batch;
    }
    // A rare large batch does not keep its storage for good.
    if (writing_.size() > kKeptBatchBytes) std::vector<std::uint8_t>().swap(writing_);
    batch_written_.cancel();
  }
  running.done = true;
}

std::optional<base::Result<std::optional<base::proto::Bytes>>> WebSocketStream::deliver(
    Message message) {
  using Received = base::Result<std::optional<base::proto::Bytes>>;
  const auto& ec = message.ec;
  if (ec == ws::error::closed || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return Received(std::optional<base::proto::Bytes>());
  }
  if (ec) {
    LOG_ERROR(kTarget, "{}", ec.message());
    return Received(base::make_error(fmt::format("WebSocket protocol error: {}", ec.message())));
  }
  if (message.text) {
    if (encryption_) {
      return Received(base::make_error("WebSocket text frame received after encryption was enabled",
                                       base::ErrorKind::kInvalidData));
    }
    return Received(base::proto::Bytes::from_vector(std::move(message.bytes)));
  }
  if (encryption_) {
    // The same rule as the TCP kind: 0 or 1 bytes cannot have been sealed and are skipped
    // without using a receive number; anything longer uses one, and fails unless it opens.
    // Opened in place; the plain text leaves as a slice of the storage it was read into.
    auto opened = encryption_->open_received_in_place(message.bytes);
    if (!opened) return Received(std::unexpected(opened.error()));
    if (!*opened) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>((*opened)->data() - message.bytes.data());
    const std::size_t size = (*opened)->size();
    return Received(base::proto::Bytes::from_vector(std::move(message.bytes)).slice(offset, size));
  }
  // The storage the message was read into becomes the shared buffer; nothing is copied.
  return Received(base::proto::Bytes::from_vector(std::move(message.bytes)));
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> WebSocketStream::receive(
    std::optional<std::uint64_t> timeout_ms) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_ms) deadline = runtime::deadline_after(*timeout_ms);
  co_return co_await asio::co_spawn(strand_, receive_on_strand(deadline), asio::use_awaitable);
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> WebSocketStream::receive_on_strand(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    reader_->start();
    std::optional<Message> message;
    reader_->channel.try_receive(
        [&](boost::system::error_code, Message m) { message = std::move(m); });
    if (!message) {
      base::Result<Message> taken;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        taken = co_await runtime::timeout_future(
            static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)), reader_->take());
        // The deadline passed with the read still under way: it stays pending, and its message
        // goes to the next receive.
        if (!taken && taken.error().kind() == base::ErrorKind::kTimeout &&
            taken.error().message() == runtime::kDeadlineElapsed) {
          co_return std::optional<base::proto::Bytes>();
        }
      } else {
        taken = co_await reader_->take();
      }
      if (!taken) co_return std::unexpected(taken.error());
      message = std::move(*taken);
    }
    reader_->pending = false;
    if (auto delivered = deliver(std::move(*message))) co_return std::move(*delivered);
  }
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> WebSocketStream::next() {
  // Pings, pongs and close handshakes are answered inside the read; it returns messages only.
  co_return co_await receive(std::nullopt);
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> WebSocketStream::recv_timeout(
    std::uint64_t ms) {
  co_return co_await receive(ms);
}

}  // namespace vqz_common::transport

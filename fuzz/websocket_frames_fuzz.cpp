// Our WebSocket client as a hostile server meets it: connect_websocket's upgrade over a loopback
// TCP connection, then WebSocketStream's receive path (the reader task, its channel and the
// session-key check), reading messages until the stream ends or fails.
//
// The first byte picks the mode:
//   bit 0 clear: the rest is the server's whole answer to the upgrade request;
//   bit 0 set:   a correct "101 Switching Protocols" answer, then the rest as server frames;
//   bit 1 set:   a session key is installed before reading (bit 2: separate keys per direction),
//                and the byte after the mode is the length of a payload that the server first
//                sends as one correctly sealed binary frame, so that hostile frames also meet a
//                stream whose receive sequence has moved on.
// Inputs run up to the size that fuzz_websocket_frames.max_len names: large enough for frames
// with 64-bit lengths and messages spread over many reads; a declared length above the reader's
// message limit is refused from the frame header alone.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/transport/websocket_stream.h"

namespace {

namespace asio = boost::asio;
namespace transport = vqz_common::transport;
using asio::ip::tcp;

constexpr transport::Key kSendKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr transport::Key kReceiveKey = {200, 201, 202, 203, 204, 205, 206, 207,
                                        208, 209, 210, 211, 212, 213, 214, 215};
// Every connection leaves a socket in TIME_WAIT; spread over several listening ports, the
// client's ephemeral ports last through a long run.
constexpr std::size_t kListeners = 64;
constexpr std::size_t kMaxMessages = 256;

struct Server {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::size_t next = 0;

  Server() {
    for (std::size_t i = 0; i < kListeners; ++i) {
      acceptors.push_back(
          std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    }
  }
};

Server& server() {
  static Server s;
  return s;
}

// An unmasked binary frame as a server sends it.
std::string binary_frame(const std::vector<std::uint8_t>& payload) {
  std::string frame(1, static_cast<char>(0x82));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    frame.push_back(126);
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  frame.append(payload.begin(), payload.end());
  return frame;
}

std::string upgrade_answer(std::string_view request) {
  constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: ";
  std::string_view key;
  if (auto at = request.find(kKeyHeader); at != std::string_view::npos) {
    key = request.substr(at + kKeyHeader.size());
    key = key.substr(0, key.find("\r\n"));
  }
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string prefix_after_upgrade,
                            std::string_view body, bool upgrade) {
  auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::string request;
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request, 16384),
                                                  "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  std::string answer = upgrade ? upgrade_answer(std::string_view(request).substr(0, n)) : "";
  answer += prefix_after_upgrade;
  answer.append(body);
  co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  // The server ends first, so the socket left waiting is this side's, not a client port.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(65536);
  for (;;) {
    auto [e, got] =
        co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (e) break;
  }
}

asio::awaitable<void> client(std::uint16_t port, bool keyed, bool direction_keys) {
  transport::TlsMemory tls_memory;
  transport::ConnectAttempt attempt;
  attempt.tls_memory = &tls_memory;
  attempt.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/id";
  attempt.tls_type = transport::TlsType::kPlain;
  attempt.kind_recorded = true;
  attempt.accept_invalid_certs = false;
  attempt.initial_accept_invalid_certs = false;
  attempt.timeout_ms = 5000;
  auto connected = co_await transport::connect_websocket(std::move(attempt));
  if (!connected) co_return;
  transport::WebSocketStream stream(std::move(*connected), 0);
  if (keyed) {
    stream.set_encryption(direction_keys
                              ? transport::SessionEncryption::direction_keys(kSendKey, kReceiveKey)
                              : transport::SessionEncryption::shared_key(kSendKey),
                          vqz_common::transport::test_stream_threads());
  }
  for (std::size_t i = 0; i < kMaxMessages; ++i) {
    auto message = co_await stream.next();
    if (!message || !*message) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const bool upgrade = (mode & 1) != 0;
  const bool keyed = (mode & 2) != 0;
  const bool direction_keys = (mode & 4) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string sealed_frame;
  if (upgrade && keyed && !rest.empty()) {
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::uint8_t>(rest[0]), rest.size() - 1);
    const std::vector<std::uint8_t> plain(rest.begin() + 1, rest.begin() + 1 + length);
    rest.remove_prefix(1 + length);
    // The server's sending key is the client's receiving key.
    auto server_side = direction_keys
                           ? transport::SessionEncryption::direction_keys(kReceiveKey, kSendKey)
                           : transport::SessionEncryption::shared_key(kSendKey);
    sealed_frame = binary_frame(server_side.seal_payload(plain));
  }

  Server& s = server();
  tcp::acceptor& acceptor = *s.acceptors[s.next++ % kListeners];
  asio::co_spawn(s.io, serve(acceptor, sealed_frame, rest, upgrade), asio::detached);
  asio::co_spawn(s.io, client(acceptor.local_endpoint().port(), keyed, direction_keys),
                 asio::detached);
  s.io.restart();
  s.io.run();
  return 0;
}

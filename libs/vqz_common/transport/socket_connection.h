#pragma once

// The one entry for outgoing streams to the ID server, the relay server and peers: a WebRTC data
// channel for "webrtc://" targets, a WebSocket when the addressing rules turn the target into a
// ws:// or wss:// URL, otherwise TCP through the configured proxy or directly.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using transport::FramedStream;

// "host:port", "1.2.3.4:port", "[v6]:port" split at the last colon, brackets removed; nullopt
// without a colon.
std::optional<std::pair<std::string, std::string>> split_target_host_port(std::string_view target);
// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::address& address, std::uint16_t port);

// Name look-ups run through the resolver's own thread (getaddrinfo blocks), never on the
// network threads. Errors carry the resolver's text.
asio::awaitable<base::Result<std::vector<tcp::endpoint>>> resolve_tcp(std::string_view target);
asio::awaitable<base::Result<std::vector<asio::ip::udp::endpoint>>> resolve_udp(
    std::string_view target);

// The transports a connect may use beside TCP. An empty member means the library's own
// resolver and WebSocket addressing and stream, and no WebRTC.
struct ConnectTransports {
  std::function<asio::awaitable<base::Result<std::vector<tcp::endpoint>>>(std::string_view)>
      resolve{};
  // webrtc_setup_handoff: the whole "webrtc://" text and the time-out.
  std::function<asio::awaitable<base::Result<FramedStream>>(std::string, std::uint64_t)> webrtc{};
  // websocket_url: the target as it is, or its ws:// / wss:// URL when WebSocket is in use.
  std::function<std::string(std::string_view)> websocket_url{};
  // open_websocket: URL, local address, time-out.
  std::function<asio::awaitable<base::Result<FramedStream>>(
      std::string, std::optional<tcp::endpoint>, std::uint64_t)>
      open_websocket{};
  // The wildcard DNS domain that answers "<a.b.c.d>.<domain>" with an IPv6 address of that
  // host. Empty (the default) means none is configured, and ipv6_for_ipv4 fails without a
  // look-up.
  std::string ipv6_wildcard_domain{};
  // The program's TLS memory, used by WebSocket and HTTPS-proxy connects; it outlives the
  // connector. None: the connector keeps one of its own.
  TlsMemory* tls_memory = nullptr;
};

// The one way out for streams: the composition root builds a connector with the transports
// built into the program and hands it to whoever connects. Its transports never change; it
// outlives the connects it runs.
class Connector {
 public:
  Connector() : Connector(ConnectTransports{}) {}
  explicit Connector(ConnectTransports transports);

  asio::awaitable<base::Result<FramedStream>> connect_tcp(std::string target,
                                                          std::uint64_t timeout_ms) const;
  asio::awaitable<base::Result<FramedStream>> connect_tcp_local(std::string target,
                                                                std::optional<tcp::endpoint> local,
                                                                std::uint64_t timeout_ms) const;

  // The direct connect: every resolved address in turn, each bounded by the time-out, the last
  // error when all fail. The socket is bound (to the unspecified address without `local`).
  asio::awaitable<base::Result<FramedStream>> tcp_connect_direct(std::string target,
                                                                 std::optional<tcp::endpoint> local,
                                                                 std::uint64_t timeout_ms) const;
  asio::awaitable<base::Result<FramedStream>> tcp_connect_direct(tcp::endpoint target,
                                                                 std::optional<tcp::endpoint> local,
                                                                 std::uint64_t timeout_ms) const;

  asio::awaitable<base::Result<tcp::endpoint>> ipv6_for_ipv4(tcp::endpoint v4) const;
  // The address that answers a TCP connect within 1 s, else the first looked-up one.
  asio::awaitable<base::Result<tcp::endpoint>> probe_target_address(std::string target) const;
  asio::awaitable<base::Result<tcp::endpoint>> lookup_first_address(std::string target) const;

 private:
  asio::awaitable<base::Result<std::vector<tcp::endpoint>>> resolve(std::string_view target) const;

  ConnectTransports transports_;
  // Set only when no memory was handed in.
  std::shared_ptr<TlsMemory> own_tls_memory_;
  TlsMemory* tls_memory_;
};

}  // namespace vqz_common::transport

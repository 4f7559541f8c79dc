#pragma once

// Opens a TCP connection to a target through the configured proxy (SOCKS5, HTTP CONNECT, or
// CONNECT inside TLS to an HTTPS proxy) and hands back the tunnelled stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/base/result.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/transport/any_stream.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport {

// "host:port" text (names are resolved by the proxy) or a socket address.
using ConnectTarget = std::variant<std::string, boost::asio::ip::tcp::endpoint>;

struct ProxiedStream {
  transport::AnyStream stream;
  // The local end of the TCP connection to the proxy.
  boost::asio::ip::tcp::endpoint local_addr;
};

// The tunnel as a byte stream. The time-out bounds the TCP connect and the negotiation, each.
// An HTTPS proxy is reached with the TLS set-up `memory` names for it, and what worked is
// recorded there.
boost::asio::awaitable<base::Result<ProxiedStream>> proxy_connect_stream(
    ConnectTarget target, std::optional<boost::asio::ip::tcp::endpoint> local_addr,
    config::Socks5Server settings, std::uint64_t timeout_ms, TlsMemory& memory);

// The tunnel as a fresh TCP-kind framed stream.
boost::asio::awaitable<base::Result<transport::FramedStream>> proxy_connect(
    ConnectTarget target, std::optional<boost::asio::ip::tcp::endpoint> local_addr,
    config::Socks5Server settings, std::uint64_t timeout_ms, TlsMemory& memory);

}  // namespace vqz_common::transport

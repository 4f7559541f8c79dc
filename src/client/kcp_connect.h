#pragma once

// The controlling side of a KCP session over a punched UDP socket (IPv4 "UDP" or IPv6 "IPv6"):
// wait for the hole punch, open the KCP conversation within the caller's time-out, and hand back
// the framed stream with the socket's local address and the arm's label.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace libquorvane::client {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

struct KcpConnected {
  FramedStream stream;
  asio::ip::tcp::endpoint local_addr;
  std::string_view label;
};

struct KcpConnectOptions {
  // How long the hole punch may take.
  std::chrono::milliseconds punch_deadline{3000};
  // None: read "allow-kcp-congestion-control" (on only for exactly "Y").
  std::optional<bool> congestion_control;
};

// `socket`: bound and connected to the peer's address, shared with the caller. Fails with the
// punch error, "Failed to get output receiver", the engine's connect error ("deadline has
// elapsed" when `timeout_ms` passes) or "Failed to create KcpStream"; every failure after the
// punch stops the conversation's I/O task.
asio::awaitable<base::Result<KcpConnected>> kcp_session_client(
    std::string_view label, std::uint64_t timeout_ms, std::shared_ptr<asio::ip::udp::socket> socket,
    KcpConnectOptions options = {});

}  // namespace libquorvane::client

#pragma once

// The UDP endpoint of the rendezvous code, the NAT test and hole punching: one datagram carries
// exactly one serialized message, no header is added.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
using Payload = std::vector<std::uint8_t>;

inline constexpr std::size_t kReceiveBufferSize = 65536;

struct Datagram {
  Payload payload;
  asio::ip::udp::endpoint from;
};

class FramedSocket {
 public:
  // Binds a close-on-exec, non-blocking datagram socket to `local` (an address with port, as
  // text, resolved; the first address is used). reuse: SO_REUSEPORT and SO_REUSEADDR;
  // receive_buffer_size 0 leaves SO_RCVBUF alone.
  static asio::awaitable<base::Result<FramedSocket>> bind(std::string_view local, bool reuse,
                                                          std::uint32_t receive_buffer_size);
  static base::Result<FramedSocket> bind(const asio::any_io_executor& executor,
                                         const asio::ip::udp::endpoint& local, bool reuse,
                                         std::uint32_t receive_buffer_size);

  FramedSocket(FramedSocket&&) noexcept = default;
  FramedSocket& operator=(FramedSocket&&) noexcept = default;

  // One payload, one datagram. A datagram that cannot be written whole fails.
  asio::awaitable<base::Result<void>> send_to(std::span<const std::uint8_t> bytes,
                                              const asio::ip::udp::endpoint& target);
  // The next datagram, whole (cut to 64 KiB), with its sender.
  asio::awaitable<base::Result<Datagram>> next();

  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::socket& socket() { return socket_; }
  // Hands the socket over (to a KCP stream after a successful punch).
  asio::ip::udp::socket release() && { return std::move(socket_); }

 private:
  explicit FramedSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  asio::ip::udp::socket socket_;
  Payload input_;
};

// Sends one datagram to the first address `target` (host:port) resolves to.
asio::awaitable<base::Result<void>> udp_send_to_first(FramedSocket& socket,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::string_view target);

}  // namespace vqz_common::transport

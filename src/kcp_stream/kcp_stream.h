#pragma once

// KcpStream: a reliable, ordered byte stream over a punched UDP socket. It owns one KCP endpoint
// (kcp_endpoint.h); an I/O task carries datagrams between the socket and the endpoint. The
// stream meets Asio's stream requirements, so it goes into an AnyStream and from there into the
// TCP kind of FramedStream like any socket.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/kcp_stream/kcp_endpoint.h"

namespace libquorvane::kcp_stream {

namespace transport = vqz_common::transport;

using udp = asio::ip::udp;
// Fired (or closed) to end the I/O task.
using StopChannel = asio::experimental::concurrent_channel<void(error_code)>;

inline constexpr const char* kNoOutputReceiver = "Failed to get output receiver";
inline constexpr std::uint64_t kOpenTimeoutMs = 18000;
// The UDP receive buffer: a longer datagram is cut to this by the socket.
inline constexpr std::size_t kReceiveBufferSize = 1500;
// Datagrams taken from the socket per system call, and handed to the endpoint together.
inline constexpr std::size_t kReceiveBatch = 64;
// The socket's send and receive buffers asked for: a window of full datagrams each way (the
// kernel counts each datagram at about twice its size, and doubles what it grants).
inline constexpr int kSocketBufferBytes = 2 << 20;

class KcpStream {
 public:
  using executor_type = asio::any_io_executor;

  KcpStream(std::shared_ptr<KcpEndpoint> endpoint, std::shared_ptr<StopChannel> stop)
      : endpoint_(std::move(endpoint)), stop_(std::move(stop)) {}
  KcpStream(KcpStream&& other) noexcept = default;
  KcpStream& operator=(KcpStream&& other) noexcept;
  KcpStream(const KcpStream&) = delete;
  KcpStream& operator=(const KcpStream&) = delete;
  // Dropping the stream ends the conversation and stops its I/O task.
  ~KcpStream() { close(); }

  executor_type get_executor() const { return endpoint_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [endpoint = endpoint_](auto handler, const MutableBufferSequence& b) {
          std::array<asio::mutable_buffer, KcpEndpoint::kMaxBuffers> list;
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b);
               it != asio::buffer_sequence_end(b) && n < list.size(); ++it) {
            list[n++] = asio::mutable_buffer(*it);
          }
          endpoint->start_read({list.data(), n}, IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [endpoint = endpoint_](auto handler, const ConstBufferSequence& b) {
          std::array<asio::const_buffer, KcpEndpoint::kMaxBuffers> list;
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b);
               it != asio::buffer_sequence_end(b) && n < list.size(); ++it) {
            list[n++] = asio::const_buffer(*it);
          }
          endpoint->start_write({list.data(), n}, IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  void close();
  KcpEndpoint* endpoint() { return endpoint_.get(); }

 private:
  std::shared_ptr<KcpEndpoint> endpoint_;
  std::shared_ptr<StopChannel> stop_;
};

// How a stream is set up on a punched socket.
struct KcpStreamSetup {
  KcpRole role = KcpRole::kConnect;
  // The accepting side's first datagram, already read by the punch step.
  std::optional<Datagram> first_datagram;
  // None: read "allow-kcp-congestion-control" now.
  std::optional<bool> congestion_control;
  std::uint64_t open_timeout_ms = kOpenTimeoutMs;
};

// The engine parameters for a value of "allow-kcp-congestion-control": the congestion window is
// on only for exactly "Y".
KcpConfig kcp_config_for_option(std::string_view value);

// Moves datagrams between the socket (connected to the peer) and the endpoint until the stop
// channel fires or the endpoint's input or output closes. Socket errors count as loss.
asio::awaitable<void> kcp_io_loop(std::shared_ptr<udp::socket> socket, KcpInputSender input,
                                  std::shared_ptr<KcpOutput> output,
                                  std::shared_ptr<StopChannel> stop);

// Connects the socket to the peer, starts the I/O task and opens the conversation within the
// set-up's time-out ("deadline has elapsed"; "Failed to create KcpStream" when it cannot be
// opened).
asio::awaitable<base::Result<KcpStream>> open_kcp_stream(std::shared_ptr<udp::socket> socket,
                                                         udp::endpoint peer, KcpStreamSetup setup);

// open_kcp_stream, wrapped as the TCP kind of FramedStream: fresh frame codec, 8 KiB buffers, no
// session key, send time-out 0, the socket's local address.
asio::awaitable<base::Result<transport::FramedStream>> make_kcp_framed_stream(
    std::shared_ptr<udp::socket> socket, udp::endpoint peer, KcpStreamSetup setup);

}  // namespace libquorvane::kcp_stream

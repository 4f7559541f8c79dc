#include "src/kcp_stream/kcp_stream.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/transport/any_stream.h"

namespace libquorvane::kcp_stream {
namespace {

constexpr const char* kTarget = "libquorvane::kcp_stream";
constexpr auto kErrorPause = std::chrono::milliseconds(10);
constexpr auto kErrorLogInterval = std::chrono::seconds(5);
// Datagrams sent before the loop lets others run: a few segmented sends of full datagrams (each
// up to 54 of them, five here), one system call.
constexpr std::size_t kSendBurst = 270;
// Datagrams taken per wake-up of the receive loop (a batch that passes this is taken whole):
// about a tenth of the receive window, one call's worth. Then the loop lets the posted flush send
// their acks and the reader take them before it drains more. A sender with a full window waits
// for those acks, and where the receiving thread shares its core with busy neighbours it may
// lose the core after any wake: acks after a tenth of the window keep the sender going, where
// acks after a quarter of it or more left it waiting.
constexpr std::size_t kReceivePerWake = 100;
// Coalesced pieces per recvmmsg call, each up to 64 KiB: about 100 full datagrams.
constexpr std::size_t kCoalescedPieces = 2;

// Shared by every KCP stream of the process: a storm of socket errors logs one line per 5 s.
vqz_common::runtime::RateLimitGate& recv_error_gate() {
  static vqz_common::runtime::RateLimitGate gate(kErrorLogInterval);
  return gate;
}
vqz_common::runtime::RateLimitGate& send_error_gate() {
  static vqz_common::runtime::RateLimitGate gate(kErrorLogInterval);
  return gate;
}

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kErrorPause);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void log_recv_error(const error_code& ec) {
  if (auto answer = vqz_common::runtime::interval_elapsed(recv_error_gate()); answer.opened) {
    LOG_DEBUG(kTarget, "KCP recv error x{} (treated as loss), last: {}", answer.repeats,
              ec.message());
  }
}

void log_send_error(const error_code& ec) {
  if (auto answer = vqz_common::runtime::interval_elapsed(send_error_gate()); answer.opened) {
    LOG_DEBUG(kTarget, "KCP send error x{} (treated as loss), last: {}", answer.repeats,
              ec.message());
  }
}

// Waits until a datagram is there with an ordinary receive that only peeks (so no readiness is
// missed), then drains the socket with recvmmsg, up to kReceivePerWake datagrams, handing each
// batch to the endpoint at once. Draining matters: datagrams that do not fit the socket's buffer
// are lost. Where the kernel offers it, runs of datagrams come coalesced, a few pieces per call.
asio::awaitable<void> receive_loop(std::shared_ptr<udp::socket> socket, KcpInputSender input) {
  transport::BatchReceiver batch(kReceiveBatch, kReceiveBufferSize);
  if (!batch.enable_coalescing(socket->native_handle(), kCoalescedPieces)) {
    LOG_DEBUG(kTarget, "KCP socket receives datagrams one by one (no UDP_GRO)");
  }
  std::array<std::uint8_t, 1> peek{};
  for (;;) {
    auto [ec, n] = co_await socket->async_receive(asio::buffer(peek), udp::socket::message_peek,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && ec != asio::error::message_size) {
      log_recv_error(ec);
      co_await pause();
      continue;
    }
    error_code more_ec;
    for (std::size_t taken = 0; taken < kReceivePerWake;) {
      const std::size_t got = batch.receive(socket->native_handle(), more_ec);
      if (more_ec) break;
      if (!input.send(batch.datagrams())) {
        LOG_DEBUG(kTarget, "KCP endpoint input closed");
        co_return;
      }
      taken += got;
      if (!batch.filled()) break;
    }
    if (more_ec == asio::error::would_block) more_ec.clear();
    if (more_ec) {
      log_recv_error(more_ec);
      co_await pause();
    }
  }
}

// The endpoint's direct sender while the send loop runs: a flush's datagrams go to the socket on
// the thread that made them, from where they lie, when the loop has nothing queued or in hand.
// A full socket buffer leaves the rest to the loop, which waits it out; any other error (one
// refused send while the peer is not listening yet, say) leaves the rest to the loop too, which
// deals with it as with everything else it sends, and the direct sends resume once it has.
class DirectSendScope {
 public:
  DirectSendScope(std::shared_ptr<udp::socket> socket, std::shared_ptr<KcpOutput> output,
                  const transport::SendOffload& offload)
      : output_(std::move(output)) {
    // Its own copy of the loop's offload: the loop replaces the scope when the kernel refuses
    // segmentation, and a refusal met here falls back within the call.
    output_->set_direct_send([socket = std::move(socket),
                              offload = transport::SendOffload(offload)](
                                 KcpOutput::Datagrams datagrams, bool& stop) mutable {
      error_code ec;
      const std::size_t n = transport::send_batch(socket->native_handle(), datagrams, ec, &offload);
      stop = ec && ec != asio::error::would_block;
      return n;
    });
  }
  ~DirectSendScope() { output_->set_direct_send(nullptr); }
  DirectSendScope(const DirectSendScope&) = delete;
  DirectSendScope& operator=(const DirectSendScope&) = delete;

 private:
  std::shared_ptr<KcpOutput> output_;
};

// Takes everything the endpoint has queued and sends it with sendmmsg, kSendBurst datagrams at a
// time with a turn of the event loop between them (a peer's receive on the same runtime, or our
// own, gets to drain its socket); a full send buffer is waited out with an ordinary send of the
// next datagram. Runs of full datagrams go out segmented where the kernel allows it.
asio::awaitable<void> send_loop(std::shared_ptr<udp::socket> socket,
                                std::shared_ptr<KcpOutput> output) {
  DatagramBatch batch;
  transport::SendOffload offload;
  std::optional<DirectSendScope> direct;
  direct.emplace(socket, output, offload);
  while (co_await output->next(batch)) {
    std::size_t i = 0;
    while (i < batch.size()) {
      error_code ec;
      const bool segmented = offload.segmentation;
      i += transport::send_batch(socket->native_handle(), batch, i, kSendBurst, ec, &offload);
      if (segmented && !offload.segmentation) {
        LOG_DEBUG(kTarget, "KCP socket sends datagrams one by one (UDP_SEGMENT refused)");
        direct.reset();
        direct.emplace(socket, output, offload);
      }
      if (!ec) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      if (ec == asio::error::would_block) {
        auto [send_ec, n] = co_await socket->async_send(
            asio::buffer(batch[i].data(), batch[i].size()), asio::as_tuple(asio::use_awaitable));
        if (send_ec == asio::error::operation_aborted) co_return;
        ec = send_ec;
      }
      ++i;  // sent, or lost to the error
      if (ec) {
        log_send_error(ec);
        co_await pause();
      }
    }
  }
}

// Room in the socket for a whole window each way, so that a burst the reader has not drained yet
// is not dropped. Best effort: the kernel caps the request at its own limit.
void size_socket_buffers(udp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
  if (ec) LOG_DEBUG(kTarget, "KCP socket receive buffer left as it is: {}", ec.message());
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
  if (ec) LOG_DEBUG(kTarget, "KCP socket send buffer left as it is: {}", ec.message());
}

asio::awaitable<void> wait_for_stop(std::shared_ptr<StopChannel> stop) {
  co_await stop->async_receive(asio::as_tuple(asio::use_awaitable));
  LOG_DEBUG(kTarget, "KCP io loop received stop signal");
}

void fire(const std::shared_ptr<StopChannel>& stop) {
  if (!stop) return;
  (void)stop->try_send(error_code{});
  stop->close();
}

}  // namespace

KcpStream& KcpStream::operator=(KcpStream&& other) noexcept {
  if (this != &other) {
    close();
    endpoint_ = std::move(other.endpoint_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void KcpStream::close() {
  // The stop signal first, so that the I/O task ends by it rather than by the closed output.
  fire(stop_);
  if (endpoint_) endpoint_->close();
}

KcpConfig kcp_config_for_option(std::string_view value) {
  return kcp::session_config(value == "Y");
}

asio::awaitable<void> kcp_io_loop(std::shared_ptr<udp::socket> socket, KcpInputSender input,
                                  std::shared_ptr<KcpOutput> output,
                                  std::shared_ptr<StopChannel> stop) {
  using namespace asio::experimental::awaitable_operators;
  // Receiving and sending run side by side, so that neither waits for the other and no datagram
  // already taken from the socket or the engine is dropped by a race between them.
  co_await (wait_for_stop(stop) || receive_loop(socket, input) || send_loop(socket, output));
}

asio::awaitable<base::Result<KcpStream>> open_kcp_stream(std::shared_ptr<udp::socket> socket,
                                                         udp::endpoint peer, KcpStreamSetup setup) {
  error_code ec;
  socket->connect(peer, ec);
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);
  size_socket_buffers(*socket);

  const KcpConfig config =
      setup.congestion_control
          ? kcp::session_config(*setup.congestion_control)
          : kcp_config_for_option(vqz_common::config::get_option("allow-kcp-congestion-control"));
  auto endpoint = KcpEndpoint::create(socket->get_executor(), config, setup.role);
  auto output = endpoint->take_output_receiver();
  if (!output) co_return base::make_error(kNoOutputReceiver);

  auto stop = std::make_shared<StopChannel>(socket->get_executor(), 1);
  // On a strand of its own: its receive and send halves share the socket, also when the runtime
  // has several threads.
  asio::co_spawn(asio::make_strand(socket->get_executor()),
                 kcp_io_loop(socket, endpoint->input_sender(), output, stop), asio::detached);
  if (setup.first_datagram) endpoint->input(*setup.first_datagram);

  auto opened = co_await transport::timeout_future(setup.open_timeout_ms, endpoint->open());
  if (!opened) {
    fire(stop);
    endpoint->close();
    co_return std::unexpected(opened.error());
  }
  co_return KcpStream(std::move(endpoint), std::move(stop));
}

asio::awaitable<base::Result<transport::FramedStream>> make_kcp_framed_stream(
    std::shared_ptr<udp::socket> socket, udp::endpoint peer, KcpStreamSetup setup) {
  auto stream = co_await open_kcp_stream(socket, peer, std::move(setup));
  if (!stream) co_return std::unexpected(stream.error());
  error_code ec;
  const udp::endpoint local = socket->local_endpoint(ec);
  const asio::ip::tcp::endpoint local_addr(local.address(), local.port());
  co_return transport::make_tcp_framed_stream(transport::AnyStream(std::move(*stream)), local_addr);
}

}  // namespace libquorvane::kcp_stream

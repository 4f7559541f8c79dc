#include "src/port_forward/forward_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::port_forward {
namespace {

constexpr const char* kTarget = "libquorvane::port_forward";

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// Whether a timed read that came back empty, begun at `began`, met the stream's end rather than
// its time. A TCP stream tells; the other kinds (WebSocket, WebRTC) give an empty read for both,
// and a read that waited for its time cannot come back before it, so an earlier one is the end.
bool stream_finished(FramedStream& stream, std::chrono::steady_clock::time_point began,
                     std::uint64_t poll_ms) {
  if (auto* tcp = stream.get_if<vqz_common::transport::TcpFramedStream>())
    return tcp->connection().finished();
  return std::chrono::steady_clock::now() - began < std::chrono::milliseconds(poll_ms);
}

boost::asio::awaitable<void> local_pump(std::shared_ptr<ForwardIo> io) {
  std::vector<std::uint8_t> buffer(kLocalReadBufferStart);
  while (!io->local_stop) {
    auto [ec, n] =
        co_await io->socket.async_read_some(boost::asio::buffer(buffer), as_tuple(use_awaitable));
    LocalEvent event;
    if (n > 0) {
      event.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n == buffer.size() && buffer.size() < kLocalReadBufferMax)
        buffer.resize(buffer.size() * 2);
    } else if (ec == boost::asio::error::operation_aborted && io->local_stop) {
      break;
    } else {
      event.end = true;
      if (ec && ec != boost::asio::error::eof) event.error = ec.message();
    }
    const bool end = event.end;
    io->local.emplace(std::move(event));
    io->bell->ring();
    if (end) break;
    while (io->local && !io->local_stop) {
      try {
        co_await io->local_space.wait();
      } catch (const boost::system::system_error&) {
      }
    }
  }
  io->local_running = false;
  io->local_done.ring();
}

boost::asio::awaitable<void> stream_pump(std::shared_ptr<ForwardIo> io, std::uint64_t poll_ms) {
  while (!io->stream_stop) {
    const auto began = std::chrono::steady_clock::now();
    auto next = co_await io->stream.recv_timeout(poll_ms);
    if (next && !*next && !stream_finished(io->stream, began, poll_ms)) continue;  // nothing yet
    const bool end = !next || !*next;
    io->frame.emplace(std::move(next));
    io->bell->ring();
    if (end) break;
    while (io->frame && !io->stream_stop) {
      try {
        co_await io->frame_space.wait();
      } catch (const boost::system::system_error&) {
      }
    }
  }
  io->stream_running = false;
  io->frame_done.ring();
}

}  // namespace

ForwardIo::ForwardIo(boost::asio::ip::tcp::socket s, boost::asio::any_io_executor ex)
    : socket(std::move(s)),
      executor(ex),
      bell(std::make_shared<Doorbell>(ex)),
      local_space(ex),
      local_done(ex),
      frame_space(ex),
      frame_done(ex) {
  boost::system::error_code ignored;
  peer_address = socket.remote_endpoint(ignored);
}

void start_local_pump(const std::shared_ptr<ForwardIo>& io) {
  if (io->local_running) return;
  io->local_running = true;
  io->local_stop = false;
  boost::asio::co_spawn(io->executor, local_pump(io), boost::asio::detached);
}

boost::asio::awaitable<void> stop_local_pump(std::shared_ptr<ForwardIo> io) {
  io->local_stop = true;
  boost::system::error_code ignored;
  io->socket.cancel(ignored);
  io->local_space.ring();
  while (io->local_running) co_await io->local_done.wait();
}

void start_stream_pump(const std::shared_ptr<ForwardIo>& io, std::uint64_t poll_ms) {
  if (io->stream_running) return;
  io->stream_running = true;
  io->stream_stop = false;
  boost::asio::co_spawn(io->executor, stream_pump(io, poll_ms), boost::asio::detached);
}

boost::asio::awaitable<void> stop_stream_pump(std::shared_ptr<ForwardIo> io) {
  io->stream_stop = true;
  io->frame_space.ring();
  while (io->stream_running) co_await io->frame_done.wait();
}

std::optional<LocalEvent> take_local(ForwardIo& io) {
  if (!io.local) return std::nullopt;
  auto event = std::move(io.local);
  io.local.reset();
  if (!event->end) io.local_space.ring();
  return event;
}

std::optional<base::Result<std::optional<base::proto::Bytes>>> take_frame(ForwardIo& io) {
  if (!io.frame) return std::nullopt;
  auto frame = std::move(io.frame);
  io.frame.reset();
  return frame;
}

void read_next_frame(ForwardIo& io) { io.frame_space.ring(); }

boost::asio::awaitable<base::Result<void>> write_local(ForwardIo& io,
                                                       std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await boost::asio::async_write(
      io.socket, boost::asio::buffer(bytes.data(), bytes.size()), as_tuple(use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(base::Error(ec.message(), base::ErrorKind::kIo));
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> forward_bridge(std::shared_ptr<ForwardIo> io) {
  LOG_INFO(kTarget, "new port forwarding connection started");
  thread_local std::minstd_rand engine{std::random_device{}()};
  for (;;) {
    bool served = false;
    const bool local_first = (engine() & 1u) == 0;
    for (int k = 0; k < 2 && !served; ++k) {
      if ((k == 0) == local_first) {
        auto event = take_local(*io);
        if (!event) continue;
        served = true;
        if (event->end) co_return;
        auto sent = co_await io->stream.send_bytes(event->bytes);
        if (!sent) LOG_DEBUG(kTarget, "{}", sent.error().message());
      } else {
        auto frame = take_frame(*io);
        if (!frame) continue;
        served = true;
        if (!*frame || !**frame) co_return;
        const auto& bytes = ***frame;
        auto written =
            co_await write_local(*io, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        if (!written) LOG_DEBUG(kTarget, "{}", written.error().message());
        read_next_frame(*io);
      }
    }
    if (!served) co_await io->bell->wait();
  }
}

boost::asio::awaitable<void> close_forward(std::shared_ptr<ForwardIo> io) {
  co_await stop_local_pump(io);
  io->stream_stop = true;
  io->frame_space.ring();
  if (io->stream) io->stream.close();
  while (io->stream_running) co_await io->frame_done.wait();
  boost::system::error_code ignored;
  io->socket.close(ignored);
}

}  // namespace libquorvane::port_forward

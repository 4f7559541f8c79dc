#pragma once

// One forwarded local connection and its session stream, each read by a pump of its own that
// hands one item at a time to the task serving the pair. A wait over several sources only waits
// for the bell and then takes what is there, so no read is ever cancelled half-way and nothing is
// lost when a wait ends on another source.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace libquorvane::port_forward {

using vqz_common::runtime::Doorbell;
using vqz_common::transport::FramedStream;

// The local connection's read buffer starts at this size and grows up to the largest chunk.
inline constexpr std::size_t kLocalReadBufferStart = 8'192;
inline constexpr std::size_t kLocalReadBufferMax = 65'536;

// One read of the local connection: bytes, or its end (with the read error's text, if any).
struct LocalEvent {
  std::vector<std::uint8_t> bytes;
  bool end = false;
  std::string error;
};

// The pair of one forwarded connection. Everything but the bells is used from one strand.
struct ForwardIo {
  ForwardIo(boost::asio::ip::tcp::socket socket, boost::asio::any_io_executor executor);

  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer_address;
  FramedStream stream;
  boost::asio::any_io_executor executor;
  // Rung by both pumps (and by whatever else the serving task waits for).
  std::shared_ptr<Doorbell> bell;

  std::optional<LocalEvent> local;
  Doorbell local_space;
  Doorbell local_done;
  bool local_running = false;
  bool local_stop = false;

  std::optional<base::Result<std::optional<base::proto::Bytes>>> frame;
  Doorbell frame_space;
  Doorbell frame_done;
  bool stream_running = false;
  bool stream_stop = false;
};

// Starts reading the local connection in chunks of what has arrived.
void start_local_pump(const std::shared_ptr<ForwardIo>& io);
// Stops the local pump and waits for it; a chunk it had read stays in `io->local`.
boost::asio::awaitable<void> stop_local_pump(std::shared_ptr<ForwardIo> io);
// Starts reading frames of the session stream; the pump checks for a stop every `poll_ms`.
void start_stream_pump(const std::shared_ptr<ForwardIo>& io, std::uint64_t poll_ms = 200);
// Stops the stream pump and waits for it; a frame it had read stays in `io->frame`.
boost::asio::awaitable<void> stop_stream_pump(std::shared_ptr<ForwardIo> io);

// Takes the local event waiting, if any, and lets the pump read on.
std::optional<LocalEvent> take_local(ForwardIo& io);
// Takes the frame waiting, if any; the pump reads the next one only after read_next_frame, so
// that a task handing the stream on leaves no frame behind.
std::optional<base::Result<std::optional<base::proto::Bytes>>> take_frame(ForwardIo& io);
void read_next_frame(ForwardIo& io);

// Writes all of `bytes` to the local connection.
boost::asio::awaitable<base::Result<void>> write_local(ForwardIo& io,
                                                       std::span<const std::uint8_t> bytes);

// Copies bytes both ways until either side ends or fails to read: local chunks go out as one
// frame each on the session stream (sealed while it holds keys), frames are written to the local
// connection. A failed send or write is logged and the copy goes on. Both pumps must be running.
boost::asio::awaitable<void> forward_bridge(std::shared_ptr<ForwardIo> io);

// Ends both pumps and closes both sides.
boost::asio::awaitable<void> close_forward(std::shared_ptr<ForwardIo> io);

}  // namespace libquorvane::port_forward

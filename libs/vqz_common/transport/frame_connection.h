#pragma once

// A byte stream with the frame codec and its two buffers: whole payloads in, whole payloads out.
// The local IPC uses exactly this; the session streams build on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/any_stream.h"
#include "libs/vqz_common/transport/bytes_codec.h"

namespace vqz_common::transport {

using transport::AnyStream;
using transport::BytesCodec;
using transport::FrameBuffer;
using transport::Payload;

inline constexpr std::size_t kInitialBufferCapacity = 8192;

inline constexpr const char* kBytesRemaining = "bytes remaining on stream";
inline constexpr const char* kWriteZero = "failed to write frame to transport";

// The write of the last large frame, carried on by the writer thread while the caller goes on
// (frame_write_behind.h).
struct WriteBehind;
// Frames read ahead of the caller on the reader thread (frame_read_ahead.h).
struct ReadAhead;

class FrameConnection {
 public:
  FrameConnection() = default;
  explicit FrameConnection(AnyStream stream, BytesCodec codec = {});

  FrameConnection(FrameConnection&&) noexcept = default;
  FrameConnection& operator=(FrameConnection&&) noexcept;
  // A write still in flight is carried to its end (bounded by its deadline, or by kLingerMs
  // without one), as the kernel delivers what a closed socket had taken; then the peer sees the
  // end, also while a read ahead or a write of the background threads was under way. A send that
  // waits for room in the writer's queue ends with an error.
  ~FrameConnection();

  // The next payload; std::nullopt at the end of the stream. After an error (a decode error,
  // "bytes remaining on stream", a read error) the next call reports the end of the stream.
  // Cancelling a pending call (a receive time-out) loses nothing: bytes read so far stay
  // buffered and are decoded by the next call.
  boost::asio::awaitable<base::Result<std::optional<Payload>>> next();

  // A payload that is already complete in the input buffer, without reading; also returns an
  // error the codec reports for the buffered bytes.
  base::Result<std::optional<Payload>> try_next_buffered();
  // The next payload when the reader running ahead has it complete, it holds `min_size` bytes or
  // more and at least `min_backlog` frames (it included) are queued; else std::nullopt, and
  // nothing is taken (an error, the end or a smaller frame stays for the next call).
  std::optional<Payload> take_buffered_payload(std::size_t min_size, std::size_t min_backlog);
  // The next payload when the TCP socket already holds the rest of it, read here without waiting
  // (within the direct reads' budget); else std::nullopt, and what was read stays buffered for
  // next(), which also reports an error or the end met on the way. Without a reader running
  // ahead only.
  std::optional<Payload> take_ready_payload();

  // Writes one frame: flushes first when 8 KiB or more are pending, encodes, flushes until the
  // output buffer is empty. A send cancelled half-way keeps its unwritten bytes for the next one.
  // Every send and flush first waits for a write still in flight (send_filled_behind); when that
  // write failed, its error is what the call reports, and the call's own frame is still taken:
  // it waits behind the unwritten rest, as the frame of a send cut by its time-out does.
  // Once a write of the stream failed (not cancelled), nothing is written to it again: every
  // later send and flush reports that error at once and takes no frame. (A socket whose write
  // failed may never turn writable again, and a write waiting for that would never end.)
  // A large payload goes out in one gathering write with the bytes pending before it.
  boost::asio::awaitable<base::Result<void>> send(std::span<const std::uint8_t> payload);
  boost::asio::awaitable<base::Result<void>> flush();
  // Encodes one frame into the output buffer without writing it: it goes out with the next send
  // or flush (a value and the block behind it, in one write). Fails as send() would without
  // writing: the stream is broken, or "Overflow".
  base::Result<void> queue(std::span<const std::uint8_t> payload);

  // send() for a payload of `size` bytes that `fill(std::span<std::uint8_t>)` writes straight
  // into the output buffer, behind the header and where it is written from: no copy, and no
  // storage per frame. `fill` runs only when the frame is taken ("Overflow" and a failed flush of
  // earlier bytes come first).
  template <class Fill>
  boost::asio::awaitable<base::Result<void>> send_filled(std::size_t size, Fill fill) {
    if (broken_) co_return std::unexpected(*broken_);
    auto settled = co_await settle_write();
    if (!settled) co_return settled;
    if (!write_error_ && output_.size() >= kInitialBufferCapacity) {
      auto flushed = co_await flush();
      if (!flushed) co_return flushed;
    }
    auto room = append_frame(size);
    if (!room) co_return std::unexpected(room.error());
    fill(*room);
    if (write_error_) co_return take_write_error();
    auto flushed = co_await flush();
    if (flushed) output_.release_if_larger(kKeptOutputCapacity);
    co_return flushed;
  }

  // Whether send_filled_behind() can carry writes on this stream: it is a TCP socket, and the
  // writer's descriptor of it could be set up on `writer` (done on the first call; later calls
  // name the same thread).
  bool write_behind_ready(boost::asio::io_context& writer);
  // How many frames of send_filled_behind() went to the writer thread and how many the caller
  // began writing itself (the writer lagged, or a run of inline writes after a lag), and how many
  // bytes the caller's own writes took in all (also of frames the writer had been woken for);
  // zeros before write_behind_ready().
  struct WriteBehindCounts {
    std::uint64_t handed_off = 0;
    std::uint64_t written_inline = 0;
    std::uint64_t caller_bytes = 0;
  };
  WriteBehindCounts write_behind_counts();
  // send_filled() for large frames: `fill` writes the frame into a buffer of the writer's queue
  // while the frames before may still be going out on the writer thread; the frame joins the
  // queue (waiting for room when 8 frames or 512 KiB are queued) and the call returns. The writes
  // run on a descriptor of their own of the same connection, so receives go on beside them.
  // `timeout_ms` bounds each frame's write from its start (0: unbounded); an error, a time-out
  // among them, is reported by the next send or flush, and the unwritten frames go out first.
  // Only for streams where write_behind_ready() holds.
  template <class Fill>
  boost::asio::awaitable<base::Result<void>> send_filled_behind(std::size_t size, Fill fill,
                                                                std::uint64_t timeout_ms) {
    if (broken_) co_return std::unexpected(*broken_);
    auto room = prepare_behind(size);
    if (!room) co_return std::unexpected(room.error());
    fill(*room);
    auto settled = co_await wait_behind(false);
    // Closed meanwhile: the frame goes with the connection (settled holds the error).
    if (!behind_) co_return settled;
    if (!settled || write_error_ || !output_.empty()) {
      // The frame has its sequence number: it is kept, behind what an earlier send left.
      queue_behind();
      if (!settled) co_return settled;
      if (write_error_) co_return take_write_error();
      co_return co_await bounded_flush(timeout_ms);
    }
    start_behind(timeout_ms, co_await boost::asio::this_coro::executor);
    co_return base::Result<void>();
  }

  // From now on the frames of this TCP socket are read and decoded on `reader`'s thread, a few
  // frames ahead of the caller, while the caller works on the last one; next() and
  // try_next_buffered() hand them out in order, and the end or an error after the last. Bytes
  // buffered so far are kept. The codec's settings are taken as they are now (set them before).
  // False, and nothing changes, where the stream is no TCP socket or has ended.
  bool start_read_ahead(boost::asio::io_context& reader);

  // How long a write without a deadline is carried on once its connection was closed or dropped.
  static constexpr std::uint64_t kLingerMs = 5000;

  BytesCodec& codec() { return codec_; }
  // The largest frame accepted from now on, also by a reader already running ahead (a header
  // it decoded before keeps the limit it was decoded with). A reader running ahead judges a
  // frame over the limit only once every frame before it was taken and the caller asks for
  // more: a limit raised after taking those (say, once a login was accepted) lets it through.
  void set_max_payload_length(std::size_t max);
  AnyStream& stream() { return stream_; }
  // Gives the byte stream back (the buffers are dropped; callers do this before any traffic).
  AnyStream release_stream() && { return std::move(stream_); }
  std::size_t pending_output() const { return output_.size(); }
  // What the input buffer holds allocated, the frame arriving in it included.
  std::size_t input_capacity() const { return input_.capacity(); }
  bool finished() const { return finished_; }
  // Ends the stream at once; a write in flight is carried to its end first, as on drop. A
  // receive or send waiting on the background threads ends with an error (ErrorKind::kCancelled).
  void close();

 private:
  base::Result<std::optional<Payload>> decode_buffered();
  // A read of what a TCP or Unix socket already holds, made here without waiting and without a
  // trip through the runtime; std::nullopt when nothing is there yet, the stream is no such socket
  // or the direct reads' budget is used up: then the runtime reads (and the budget is refilled).
  std::optional<std::pair<error_code, std::size_t>> read_ready(std::span<std::uint8_t> room);
  // The header of a frame of `size` payload bytes appended to the output buffer, and the room for
  // the payload behind it.
  base::Result<std::span<std::uint8_t>> append_frame(std::size_t size);
  boost::asio::awaitable<base::Result<void>> send_direct(std::span<const std::uint8_t> payload);
  // Waits for the write in flight, if any; its error becomes write_error_ and its unwritten rest
  // goes to the front of the output buffer. Fails only when the wait itself is cancelled.
  boost::asio::awaitable<base::Result<void>> settle_write();
  // Waits until the writer's queue has room (drain: until it is empty), or a write failed: then
  // its error becomes write_error_ and the unwritten frames go to the front of the output buffer.
  boost::asio::awaitable<base::Result<void>> wait_behind(bool drain);
  base::Result<void> take_write_error();
  // The error of a failed write of the stream; unless the write was cancelled, every later write
  // reports it (broken_).
  base::Error write_failed(const error_code& ec);
  boost::asio::awaitable<base::Result<void>> bounded_flush(std::uint64_t timeout_ms);
  // The frame header in the cleared spare buffer, and the room for the payload behind it.
  base::Result<std::span<std::uint8_t>> prepare_behind(std::size_t size);
  // The spare buffer's frame appended to the output buffer (the path that cannot write behind).
  void queue_behind();
  void start_behind(std::uint64_t timeout_ms, const boost::asio::any_io_executor& caller);
  // Close and drop: the socket is shut down (for reading only while the writer still has frames
  // to write) and the background threads let go of the connection.
  void end_background();
  // Hands a write in flight over to end by itself and closes the writer's descriptor after it.
  void release_behind();
  boost::asio::awaitable<base::Result<std::optional<Payload>>> next_ahead();
  // Stops the reader and closes its descriptor.
  void release_ahead();

  // What receives read from a socket by themselves before one goes through the runtime, which
  // runs its other tasks first: a peer that keeps the socket full cannot hold the thread.
  static constexpr std::size_t kDirectReadBudget = 256 * 1024;
  // Payloads at least this large are written straight from the caller's bytes.
  static constexpr std::size_t kDirectWriteThreshold = 4096;
  // What the output buffer keeps once a larger filled frame has gone out.
  static constexpr std::size_t kKeptOutputCapacity = 256 * 1024;

  AnyStream stream_;
  BytesCodec codec_;
  FrameBuffer input_{kInitialBufferCapacity};
  FrameBuffer output_{kInitialBufferCapacity};
  std::shared_ptr<WriteBehind> behind_;
  std::shared_ptr<ReadAhead> ahead_;
  std::optional<base::Error> write_error_;  // of a write in flight, for the next send or flush
  std::optional<base::Error> broken_;  // a write of the stream failed: what every write reports
  std::size_t direct_read_budget_ = kDirectReadBudget;
  // A read error take_ready_payload() met, for next() to report.
  std::optional<error_code> ready_error_;
  bool eof_ = false;       // the stream reported its end; only buffered frames remain
  bool finished_ = false;  // the end or an error was reported; every further next() ends
};

}  // namespace vqz_common::transport

#pragma once

// A byte stream with the frame codec and its two buffers: whole payloads in, whole payloads out.
// The local IPC uses exactly this; the session streams build on it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

class FrameConnection {
 public:
  FrameConnection() = default;
  explicit FrameConnection(AnyStream stream, BytesCodec codec = {});

  FrameConnection(FrameConnection&&) noexcept = default;
  FrameConnection& operator=(FrameConnection&&) noexcept = default;

  // The next payload; std::nullopt at the end of the stream. After an error (a decode error,
  // "bytes remaining on stream", a read error) the next call reports the end of the stream.
  // Cancelling a pending call (a receive time-out) loses nothing: bytes read so far stay
  // buffered and are decoded by the next call.
  boost::asio::awaitable<base::Result<std::optional<Payload>>> next();

  // A payload that is already complete in the input buffer, without reading; also returns an
  // error the codec reports for the buffered bytes.
  base::Result<std::optional<Payload>> try_next_buffered();

  // Writes one frame: flushes first when 8 KiB or more are pending, encodes, flushes until the
  // output buffer is empty. A send cancelled half-way keeps its unwritten bytes for the next one.
  boost::asio::awaitable<base::Result<void>> send(std::span<const std::uint8_t> payload);
  boost::asio::awaitable<base::Result<void>> flush();

  // send() for a payload of `size` bytes that `fill(std::span<std::uint8_t>)` writes straight
  // into the output buffer, behind the header and where it is written from: no copy, and no
  // storage per frame. `fill` runs only when the frame is taken ("Overflow" and a failed flush of
  // earlier bytes come first).
  template <class Fill>
  boost::asio::awaitable<base::Result<void>> send_filled(std::size_t size, Fill fill) {
    if (output_.size() >= kInitialBufferCapacity) {
      auto flushed = co_await flush();
      if (!flushed) co_return flushed;
    }
    auto room = append_frame(size);
    if (!room) co_return std::unexpected(room.error());
    fill(*room);
    auto flushed = co_await flush();
    if (flushed) output_.release_if_larger(kKeptOutputCapacity);
    co_return flushed;
  }

  BytesCodec& codec() { return codec_; }
  AnyStream& stream() { return stream_; }
  // Gives the byte stream back (the buffers are dropped; callers do this before any traffic).
  AnyStream release_stream() && { return std::move(stream_); }
  std::size_t pending_output() const { return output_.size(); }
  bool finished() const { return finished_; }
  void close() { stream_.close(); }

 private:
  base::Result<std::optional<Payload>> decode_buffered();
  // The header of a frame of `size` payload bytes appended to the output buffer, and the room for
  // the payload behind it.
  base::Result<std::span<std::uint8_t>> append_frame(std::size_t size);
  boost::asio::awaitable<base::Result<void>> send_direct(std::span<const std::uint8_t> payload);

  // Payloads at least this large are written straight from the caller's bytes.
  static constexpr std::size_t kDirectWriteThreshold = 4096;
  // What the output buffer keeps once a larger filled frame has gone out.
  static constexpr std::size_t kKeptOutputCapacity = 256 * 1024;

  AnyStream stream_;
  BytesCodec codec_;
  FrameBuffer input_{kInitialBufferCapacity};
  FrameBuffer output_{kInitialBufferCapacity};
  bool eof_ = false;       // the stream reported its end; only buffered frames remain
  bool finished_ = false;  // the end or an error was reported; every further next() ends
};

}  // namespace vqz_common::transport

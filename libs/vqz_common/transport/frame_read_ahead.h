#pragma once

// The read-ahead of FrameConnection: frames read and decoded on the reader thread while the
// caller opens the last.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/frame_connection.h"
#include "libs/vqz_common/transport/frame_io_threads.h"

namespace vqz_common::transport {

// Frames read and decoded ahead of the caller on the reader thread, at most kAheadFrames or
// kAheadBytes of them, so that reading the next frame overlaps opening the last. The reader
// thread owns `socket`, `codec`, `input` and `eof`; the queue and its flags are shared under
// `mutex`; `ready` wakes a caller waiting for the queue.
struct ReadAhead : CallerWaits, std::enable_shared_from_this<ReadAhead> {
  using Item = base::Result<std::optional<Payload>>;
  static constexpr std::size_t kAheadFrames = 16;
  static constexpr std::size_t kAheadBytes = 2 * 1024 * 1024;

  ReadAhead(boost::asio::ip::tcp::socket reader_socket, BytesCodec reader_codec,
            FrameBuffer buffered)
      : socket(std::move(reader_socket)),
        codec(reader_codec),
        input(std::move(buffered)),
        ready(socket.get_executor()) {
    if (input.capacity() < kInitialBufferCapacity) input.reserve(kInitialBufferCapacity);
  }

  // Reader thread: decodes what is buffered and reads on until the queue is full, the stream
  // ended or failed, or the reader was released.
  void pump();

  // A frame over the limit before the caller has come for it: the caller may still raise the
  // limit while it works on the frames before (a peer whose login was accepted sends larger
  // frames right after the answer), so the frame is judged once the caller asks for more with
  // nothing queued before it (take()).
  // A caller that asked just after raising the limit, while this frame was being judged under the
  // old one, gets it decoded again under the new one.
  enum class OverLimit { kHold, kDecodeAgain, kDeliver };
  OverLimit hold_over_limit(const base::Error& error, std::size_t decoded_with);

  void read_some();

  void on_read(boost::system::error_code ec, std::size_t n);

  void deliver(Item item, bool last);

  // Caller's side: the connection is closed or dropped. A receive waiting for a frame ends now,
  // and the reader queues nothing more.
  void close_from_caller();

  bool is_closed();

  void cancel_waits() override { ready.cancel(); }

  // Reader thread: the connection was closed or dropped.
  void release();

  // Caller's side: the next queued item, if any. Taking from a full queue lets the reader go on
  // once half of it is gone (one wake-up of the reader for several frames).
  // The front item; with `min_size`, only a payload of that many bytes or more while at least
  // `min_queued` items are queued.
  std::optional<Item> take(std::size_t min_size = 0, std::size_t min_queued = 0);

  boost::asio::ip::tcp::socket socket;
  BytesCodec codec;
  // The caller may change the largest accepted frame while the reader runs.
  std::atomic<std::size_t> max_payload{codec.max_payload_length()};
  FrameBuffer input;
  bool eof = false;

  std::mutex mutex;
  std::deque<Item> frames;
  std::size_t queued_bytes = 0;
  bool paused = false;   // the reader waits for the caller to take frames
  bool held = false;     // the reader waits at a frame over the limit (hold_over_limit)
  bool judge = false;    // the caller came for the held frame: the limit now in force decides
  bool asked = false;    // the caller found the queue empty and waits for the next frame
  bool stopped = false;  // the last item is queued, or the reader was released
  bool closed = false;   // the connection was closed or dropped: a caller's wait ends
  // Asio's buffered channel served here first: a receive cancelled by a deadline left it refusing
  // the next wake-up while nobody waited, and a frame queued just then was handed out only with
  // the one after it.
  runtime::Doorbell ready;
};

}  // namespace vqz_common::transport

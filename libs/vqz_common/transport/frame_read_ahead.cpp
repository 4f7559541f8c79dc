/*
 * Runs a loop that decodes buffered bytes into a queue of frames and reads more once they run out;
 * the caller empties the queue through take(). The loop rests with one read pending, or parked as
 * paused or held, or ends as stopped. Only a parked loop is posted again by take(), onto the
 * socket's executor, so two pumps never work on the codec and input at once.
 */
#include "libs/vqz_common/transport/frame_read_ahead.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace vqz_common::transport {

namespace asio = boost::asio;

using frame_io::io_error;

void ReadAhead::pump() {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      // Checked before decoding, so the last frame admitted may carry queued_bytes past
      // kAheadBytes.
      if (frames.size() >= kAheadFrames || queued_bytes >= kAheadBytes) {
        paused = true;
        return;
      }
    }
    // Loaded once per round: hold_over_limit() must compare against the very limit this decode
    // used.
    const std::size_t limit = max_payload.load(std::memory_order_relaxed);
    codec.set_max_payload_length(limit);
    auto decoded = codec.decode_frame(input);
    if (!decoded) {
      switch (hold_over_limit(decoded.error(), limit)) {
        case OverLimit::kHold:
          return;
        case OverLimit::kDecodeAgain:
          continue;
        case OverLimit::kDeliver:
          return deliver(std::move(decoded), true);
      }
    }
    if (*decoded) {
      deliver(std::move(decoded), false);
      continue;
    }
    if (eof) {
      // An end inside a frame is an error; one on a frame boundary is queued as an empty optional.
      if (!input.empty() || codec.awaiting_payload()) {
        return deliver(base::make_error(kBytesRemaining, base::ErrorKind::kIo), true);
      }
      return deliver(std::optional<Payload>(), true);
    }
    return read_some();
  }
}

ReadAhead::OverLimit ReadAhead::hold_over_limit(const base::Error& error,
                                                std::size_t decoded_with) {
  if (error.message() != kTooBigPacket) return OverLimit::kDeliver;
  std::lock_guard lock(mutex);
  // Either take() woke the held reader, or the caller already waits on an empty queue; otherwise
  // the verdict is put off.
  if (judge || (frames.empty() && asked)) {
    judge = false;
    // The caller stores a new limit before it takes the lock to ask, so it is seen here.
    if (max_payload.load(std::memory_order_relaxed) > decoded_with) return OverLimit::kDecodeAgain;
    return OverLimit::kDeliver;
  }
  held = true;
  return OverLimit::kHold;
}

void ReadAhead::read_some() {
  // By the caller's own rule: no further than the end of a payload that is arriving, into its
  // storage.
  auto room = codec.prepare_read(input);
  socket.async_read_some(asio::buffer(room.data(), room.size()),
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                           self->on_read(ec, n);
                         });
}

void ReadAhead::on_read(boost::system::error_code ec, std::size_t n) {
  input.commit(n);
  {
    std::lock_guard lock(mutex);
    // A read that release() cancelled ends here and queues no error.
    if (stopped) return;
  }
  if (ec == asio::error::eof || (!ec && n == 0)) {
    eof = true;
  } else if (ec) {
    return deliver(std::unexpected(io_error(ec)), true);
  }
  pump();
}

void ReadAhead::deliver(Item item, bool last) {
  {
    std::lock_guard lock(mutex);
    if (item && *item) queued_bytes += (*item)->size();
    frames.push_back(std::move(item));
    judge = false;
    // Set under the same lock as the push, so take() still hands out the last item but never posts
    // another pump.
    if (last) stopped = true;
  }
  ready.ring();
}

void ReadAhead::close_from_caller() {
  {
    std::lock_guard lock(mutex);
    closed = stopped = true;
  }
  ready.ring();
}

bool ReadAhead::is_closed() {
  std::lock_guard lock(mutex);
  return closed;
}

void ReadAhead::release() {
  {
    std::lock_guard lock(mutex);
    stopped = true;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::optional<ReadAhead::Item> ReadAhead::take(std::size_t min_size, std::size_t min_queued) {
  std::unique_lock lock(mutex);
  if (frames.empty() && min_size == 0) {
    asked = true;
    // Clearing held lets a repeated ask post no second pump.
    if (held && !stopped) {
      held = false;
      judge = true;
      lock.unlock();
      asio::post(socket.get_executor(), [self = shared_from_this()] { self->pump(); });
    }
    return std::nullopt;
  }
  if (frames.empty() || frames.size() < min_queued) return std::nullopt;
  // An end or error at the front stays queued for a plain take().
  if (min_size > 0 &&
      (!frames.front() || !*frames.front() || (*frames.front())->size() < min_size)) {
    return std::nullopt;
  }
  Item item = std::move(frames.front());
  frames.pop_front();
  asked = false;
  if (item && *item) queued_bytes -= (*item)->size();
  // A queue paused at 16 frames resumes at 8, provided no more than 1 MiB is left; emptying it
  // always meets both.
  const bool resume =
      paused && !stopped && frames.size() <= kAheadFrames / 2 && queued_bytes <= kAheadBytes / 2;
  if (resume) paused = false;
  lock.unlock();
  if (resume) asio::post(socket.get_executor(), [self = shared_from_this()] { self->pump(); });
  return item;
}

}  // namespace vqz_common::transport

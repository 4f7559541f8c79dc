#include "libs/vqz_common/transport/frame_write_behind.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <span>
#include <utility>

#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/frame_connection.h"

namespace vqz_common::transport {

namespace asio = boost::asio;

using frame_io::io_error;
using frame_io::shut_down;

bool WriteBehind::enqueue(std::uint64_t timeout_ms) {
  FrameBuffer next{0};
  bool start = false;
  bool hold = false;
  {
    std::lock_guard lock(mutex);
    queued_bytes += spare.size();
    queue.push_back(Job{std::move(spare), timeout_ms});
    // After a failed write the queue waits for the caller to reclaim it with the error.
    if (!error) {
      if (writing && woken && full_locked() && looking) {
        // The writer is only waiting for its own look, and the queue filled before it came:
        // this thread writes what the socket takes now, and a begin() posted in the look's place
        // starts the writer on the rest; when the socket took it all, the look stays as it was.
        // No run of inline writes follows: the writer was at work a moment ago, it is not one
        // that gets no core.
        ++written_inline;
        write_inline_locked();
        if (!queue.empty()) {
          looking = false;
          start = true;
        }
      } else if (writing && woken && full_locked()) {
        // The writer was woken for earlier frames and has not started since, and the sender
        // would now wait for it: it gets no core. This thread writes from now on, for a run that
        // grows while the lags go on.
        inline_left = inline_run;
        inline_run = std::min(inline_run * 2, kInlineRunMost);
        ++written_inline;
        write_inline_locked();
      } else if (!writing) {
        if (inline_left > 0 && held == 0) {
          --inline_left;
          ++written_inline;
          // The writer is idle, so this frame is all that is queued: the caller writes it itself
          // while the socket takes it, and the writer is woken only for what it did not take (or
          // an error).
          write_inline_locked();
          if (!queue.empty()) writing = woken = start = true;
        } else {
          ++handed_off;
          if (++held >= kWakeBatch || queued_bytes >= kWakeBytes) {
            start = wake_held_locked();
          } else {
            hold = true;
          }
        }
      } else {
        // The writer is at work on the frames before and takes this one with them; one that
        // looks at the queue on its timer is woken once this thread returns to its runtime.
        ++handed_off;
        hold = looking;
      }
    }
    // The buffer written last is the warmest.
    if (!free.empty()) {
      next = std::move(free.back());
      free.pop_back();
    }
  }
  spare = std::move(next);
  if (start) post_begin();
  return hold;
}

bool WriteBehind::wake_held_locked() {
  if (looking) {
    // The writer would look later on its own: the begin() posted now starts it instead (it
    // stays woken and not started until then), and its own look finds it claimed.
    held = 0;
    if (queue.empty() || error) return false;
    looking = false;
    return true;
  }
  const bool start = held > 0 && !writing && !error && !queue.empty();
  held = 0;
  if (start) writing = woken = true;
  return start;
}

void WriteBehind::wake_held() {
  bool start = false;
  {
    std::lock_guard lock(mutex);
    start = wake_held_locked();
  }
  if (start) post_begin();
}

void WriteBehind::post_begin() {
  asio::post(writer, asio::bind_allocator(WakeAllocator<void>(&wake_slot),
                                          [self = shared_from_this()] { self->begin(); }));
}

bool WriteBehind::write_if_lagging_locked() {
  if (error || queue.empty()) return false;
  if (writing && woken) {
    write_inline_locked();
    // A writer that would look only later on its own is woken for what the socket did not take.
    if (!looking || queue.empty()) return false;
    looking = false;
    return true;
  }
  if (held == 0 || writing) return false;
  // Frames held for a batch: what the socket takes goes now, the writer gets the rest.
  held = 0;
  write_inline_locked();
  if (queue.empty()) return false;
  writing = woken = true;
  return true;
}

std::size_t WriteBehind::consume_locked(std::size_t n) {
  std::size_t finished = 0;
  queued_bytes -= std::min(queued_bytes, n);
  while (n > 0 && !queue.empty()) {
    FrameBuffer& front = queue.front().buffer;
    const std::size_t taken = std::min(n, front.size());
    front.consume(taken);
    n -= taken;
    if (!front.empty()) break;
    FrameBuffer written = std::move(front);
    queue.pop_front();
    ++finished;
    written.clear();
    written.release_if_larger(kKeptCapacity);
    if (free.size() < kQueuedFrames) free.push_back(std::move(written));
  }
  return finished;
}

void WriteBehind::write_inline_locked() {
  std::array<iovec, kQueuedFrames> iov{};
  std::size_t count = 0;
  for (; count < queue.size() && count < iov.size(); ++count) {
    const FrameBuffer& buffer = queue[count].buffer;
    iov[count] = {const_cast<std::uint8_t*>(buffer.data()), buffer.size()};
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    caller_bytes += static_cast<std::size_t>(n);
    consume_locked(static_cast<std::size_t>(n));
  }
}

bool WriteBehind::writes_pending() {
  std::lock_guard lock(mutex);
  return !queue.empty() && !error;
}

void WriteBehind::close_from_caller() {
  bool start = false;
  {
    std::lock_guard lock(mutex);
    closed = true;
    // Frames held for a batch are written like the rest (release() follows this wake-up).
    start = wake_held_locked();
  }
  if (start) post_begin();
  done.ring();
}

void WriteBehind::begin() {
  std::uint64_t timeout_ms = 0;
  bool idle = false;
  {
    std::lock_guard lock(mutex);
    // Started in time: the writer keeps up again, and the next lag starts with a short run.
    if (woken && inline_left == 0) inline_run = kInlineRunFirst;
    woken = false;
    // The caller may have written it all meanwhile.
    idle = queue.empty() || error.has_value();
    if (idle) {
      writing = false;
    } else {
      timeout_ms = queue.front().timeout_ms;
    }
  }
  ++generation;  // the deadline of an earlier write no longer counts
  timer.cancel();
  timed_out = false;
  if (idle) {
    active = false;
    done.ring();
    if (released) close_socket();
    return;
  }
  active = true;
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (timeout_ms > 0) deadline = runtime::deadline_after(timeout_ms);
  if (released) deadline = std::min(deadline, linger_deadline);
  if (deadline != std::chrono::steady_clock::time_point::max()) arm(deadline);
  write_some();
}

void WriteBehind::arm(std::chrono::steady_clock::time_point deadline) {
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this(), g = generation](boost::system::error_code ec) {
    if (ec || g != self->generation) return;
    self->timed_out = true;
    boost::system::error_code ignored;
    self->socket.cancel(ignored);
  });
}

void WriteBehind::write_some() {
  gathered_count = 0;
  {
    std::lock_guard lock(mutex);
    for (; gathered_count < queue.size() && gathered_count < gathered.size(); ++gathered_count) {
      const FrameBuffer& buffer = queue[gathered_count].buffer;
      gathered[gathered_count] = asio::buffer(buffer.data(), buffer.size());
    }
  }
  socket.async_write_some(std::span<const asio::const_buffer>(gathered.data(), gathered_count),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->written(ec, n);
                          });
}

void WriteBehind::written(boost::system::error_code ec, std::size_t n) {
  std::size_t finished = 0;
  bool more = false;
  bool look = false;
  {
    std::lock_guard lock(mutex);
    finished = consume_locked(n);
    more = !queue.empty();
    // Decided under the lock: a frame queued after this finds the writer looking at the queue
    // later on its own, and does not wake it; or idle, once the connection was released or while
    // the sender writes a run of frames inline after a lag.
    if (!more) {
      look = !released && inline_left == 0;
      if (look) {
        woken = looking = true;
      } else {
        writing = false;
      }
    }
  }
  if (finished > 0) done.ring();
  // A write that got through stands, whatever the deadline did meanwhile.
  if (!more) {
    ++generation;
    timer.cancel();
    active = false;
    if (look) return look_again();
    if (released) close_socket();
    return;
  }
  if (timed_out) return fail(runtime::timeout_error());
  if (ec) return fail(io_error(ec));
  if (n == 0) return fail(base::Error(kWriteZero, base::ErrorKind::kIo));
  // A new front frame has its own deadline from now; the rest of one goes on under its own.
  if (finished > 0) return begin();
  write_some();
}

void WriteBehind::look_again() {
  // Setting the expiry cancels the look of an earlier round, if one is still pending.
  look_timer.expires_after(kLookAgain);
  look_timer.async_wait(
      [self = shared_from_this(), round = ++look_round](boost::system::error_code ec) {
        if (!ec) self->looked(round);
      });
}

void WriteBehind::looked(std::uint64_t round) {
  if (round != look_round) return;
  {
    std::lock_guard lock(mutex);
    // The caller woke the writer meanwhile: the begin() it posted starts it.
    if (!looking) return;
    looking = false;
  }
  begin();
}

void WriteBehind::fail(base::Error outcome) {
  ++generation;
  timer.cancel();
  active = false;
  {
    std::lock_guard lock(mutex);
    error = std::move(outcome);
    writing = false;
  }
  done.ring();
  if (released) close_socket();
}

void WriteBehind::close_socket() {
  shut_down(socket.native_handle(), false);
  boost::system::error_code ignored;
  socket.close(ignored);
}

void WriteBehind::release() {
  released = true;
  linger_deadline = runtime::deadline_after(FrameConnection::kLingerMs);
  bool look_now = false;
  {
    std::lock_guard lock(mutex);
    look_now = std::exchange(looking, false);
  }
  // A writer that would look at the queue later looks now, and ends the connection once the
  // queue is out (begin() finds nothing, or the last write ends it).
  if (look_now) {
    ++look_round;
    look_timer.cancel();
    return begin();
  }
  // Every wake-up the caller posted ran before this: nothing is woken and not started.
  if (!active) return close_socket();
  if (timer.expiry() > linger_deadline || timer.expiry() <= std::chrono::steady_clock::now()) {
    arm(linger_deadline);
  }
}

}  // namespace vqz_common::transport

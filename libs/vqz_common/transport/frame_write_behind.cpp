#include "libs/vqz_common/transport/frame_write_behind.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/frame_connection.h"

namespace vqz_common::transport {

namespace asio = boost::asio;

using frame_io::io_error;
using frame_io::shut_down;

void WriteBehind::enqueue(std::uint64_t timeout_ms) {
  FrameBuffer next{0};
  bool start = false;
  {
    std::lock_guard lock(mutex);
    queued_bytes += spare.size();
    queue.push_back(Job{std::move(spare), timeout_ms});
    if (!free.empty()) {
      next = std::move(free.back());
      free.pop_back();
    }
    // After a failed write the queue waits for the caller to reclaim it with the error; a
    // polling writer finds the frame by itself.
    start = !writing && !error && !polling;
    if (start) writing = true;
  }
  spare = std::move(next);
  if (start) asio::post(socket.get_executor(), [self = shared_from_this()] { self->begin(); });
}

bool WriteBehind::writes_pending() {
  std::lock_guard lock(mutex);
  return !queue.empty() && !error;
}

void WriteBehind::close_from_caller() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  done.ring();
}

void WriteBehind::begin() {
  std::uint64_t timeout_ms = 0;
  {
    std::lock_guard lock(mutex);
    current = &queue.front().buffer;  // stays put while the caller adds behind it
    timeout_ms = queue.front().timeout_ms;
  }
  ++generation;
  timed_out = false;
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
  socket.async_write_some(asio::buffer(current->data(), current->size()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->written(ec, n);
                          });
}

void WriteBehind::written(boost::system::error_code ec, std::size_t n) {
  current->consume(n);
  {
    std::lock_guard lock(mutex);
    queued_bytes -= std::min(queued_bytes, n);
  }
  // A write that got through stands, whatever the deadline did meanwhile.
  if (!ec && current->empty()) return frame_written();
  if (timed_out) return fail(runtime::timeout_error());
  if (ec) return fail(io_error(ec));
  if (n == 0) return fail(base::Error(kWriteZero, base::ErrorKind::kIo));
  write_some();
}

void WriteBehind::frame_written() {
  ++generation;  // the timer of this write no longer counts
  timer.cancel();
  bool more = false;
  {
    std::lock_guard lock(mutex);
    FrameBuffer written = std::move(queue.front().buffer);
    queue.pop_front();
    current = nullptr;
    written.clear();
    written.release_if_larger(kKeptCapacity);
    if (free.size() < kQueuedFrames) free.push_back(std::move(written));
    more = !queue.empty();
    writing = more;
    polling = !more && !released;
  }
  done.ring();
  if (more) return begin();
  if (released) return close_socket();
  idle_polls = 0;
  arm_poll();
}

void WriteBehind::arm_poll() {
  poll_timer.expires_after(kPollPeriod);
  poll_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->poll();
  });
}

void WriteBehind::poll() {
  bool start = false;
  bool again = false;
  {
    std::lock_guard lock(mutex);
    if (!polling) return;
    if (!queue.empty() && !error) {
      polling = false;
      writing = start = true;
    } else if (++idle_polls >= kIdlePolls || error) {
      polling = false;
    } else {
      again = true;
    }
  }
  if (start) return begin();
  if (again) arm_poll();
}

void WriteBehind::fail(base::Error outcome) {
  ++generation;
  timer.cancel();
  {
    std::lock_guard lock(mutex);
    error = std::move(outcome);
    current = nullptr;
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
  poll_timer.cancel();
  bool busy = false;
  {
    std::lock_guard lock(mutex);
    // A frame queued for the polling writer is still to be written.
    if (polling && !queue.empty() && !error) writing = true;
    polling = false;
    busy = writing;
  }
  if (busy && !current) return begin();
  if (!busy) return close_socket();
  if (timer.expiry() > linger_deadline || timer.expiry() <= std::chrono::steady_clock::now()) {
    arm(linger_deadline);
  }
}

}  // namespace vqz_common::transport

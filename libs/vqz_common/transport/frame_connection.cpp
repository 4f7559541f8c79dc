#include "libs/vqz_common/transport/frame_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <mutex>
#include <utility>

#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/frame_io_threads.h"
#include "libs/vqz_common/transport/frame_read_ahead.h"
#include "libs/vqz_common/transport/frame_write_behind.h"

namespace vqz_common::transport {

namespace asio = boost::asio;

using frame_io::duplicate_socket;
using frame_io::io_error;
using frame_io::shut_down;
using frame_io::track_waits;

FrameConnection::FrameConnection(AnyStream stream, BytesCodec codec)
    : stream_(std::move(stream)), codec_(codec) {}

FrameConnection& FrameConnection::operator=(FrameConnection&& other) noexcept {
  if (this != &other) {
    end_background();
    stream_ = std::move(other.stream_);
    codec_ = other.codec_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    behind_ = std::move(other.behind_);
    ahead_ = std::move(other.ahead_);
    write_error_ = std::move(other.write_error_);
    broken_ = std::move(other.broken_);
    direct_read_budget_ = other.direct_read_budget_;
    ready_error_ = std::exchange(other.ready_error_, std::nullopt);
    eof_ = other.eof_;
    finished_ = other.finished_;
  }
  return *this;
}

FrameConnection::~FrameConnection() { end_background(); }

void FrameConnection::end_background() {
  if (!behind_ && !ahead_) return;
  // The duplicates of the descriptor would keep the connection open after the caller's own is
  // closed, and a read on them would wait on.
  if (auto* socket = stream_.get_if<asio::ip::tcp::socket>(); socket && socket->is_open()) {
    shut_down(socket->native_handle(), behind_ && behind_->writes_pending());
  }
  release_behind();
  release_ahead();
}

void FrameConnection::release_behind() {
  if (!behind_) return;
  behind_->close_from_caller();
  const auto writer = behind_->socket.get_executor();
  asio::post(writer, [state = std::move(behind_)] { state->release(); });
}

void FrameConnection::close() {
  end_background();
  stream_.close();
}

bool FrameConnection::write_behind_ready(asio::io_context& writer) {
  if (behind_) return true;
  // Without a descriptor of its own (no descriptor left) frames are written by the caller, as on
  // any other stream.
  auto writer_socket = duplicate_socket(stream_, writer);
  if (!writer_socket) return false;
  behind_ = std::make_shared<WriteBehind>(std::move(*writer_socket), writer);
  return true;
}

FrameConnection::WriteBehindCounts FrameConnection::write_behind_counts() {
  if (!behind_) return {};
  std::lock_guard lock(behind_->mutex);
  return {behind_->handed_off, behind_->written_inline, behind_->caller_bytes};
}

void FrameConnection::set_max_payload_length(std::size_t max) {
  codec_.set_max_payload_length(max);
  if (ahead_) ahead_->max_payload.store(max, std::memory_order_relaxed);
}

bool FrameConnection::start_read_ahead(asio::io_context& reader) {
  if (ahead_) return true;
  if (finished_ || eof_) return false;
  auto reader_socket = duplicate_socket(stream_, reader);
  if (!reader_socket) return false;
  // The reader goes on from where the caller's reads stopped: the bytes buffered so far and the
  // codec half-way through a frame.
  ahead_ = std::make_shared<ReadAhead>(std::move(*reader_socket), codec_, std::move(input_));
  input_ = FrameBuffer(0);
  asio::post(reader, [state = ahead_] { state->pump(); });
  return true;
}

void FrameConnection::release_ahead() {
  if (!ahead_) return;
  ahead_->close_from_caller();
  const auto reader = ahead_->socket.get_executor();
  asio::post(reader, [state = std::move(ahead_)] { state->release(); });
}

asio::awaitable<base::Result<std::optional<Payload>>> FrameConnection::next_ahead() {
  // Held across the wait, which a close or drop meanwhile ends; the connection is not touched
  // after that.
  auto state = ahead_;
  bool tracked = false;
  for (;;) {
    if (state->is_closed()) co_return std::unexpected(io_error(asio::error::operation_aborted));
    if (auto item = state->take()) {
      if (!*item || !**item) finished_ = true;
      co_return std::move(*item);
    }
    if (!tracked) {
      track_waits(asio::query(co_await asio::this_coro::executor, asio::execution::context), state);
      tracked = true;
    }
    // A wake-up only: the frames stay queued, so a wait cut by a deadline loses none.
    boost::system::error_code ec;
    try {
      co_await state->ready.wait();
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kCancelled);
  }
}

base::Result<std::span<std::uint8_t>> FrameConnection::prepare_behind(std::size_t size) {
  FrameBuffer& spare = behind_->spare;
  spare.clear();
  std::uint8_t header[4];
  std::size_t header_size = 0;
  if (!codec_.raw()) {
    header_size = BytesCodec::write_header(size, header);
    if (header_size == 0) return base::make_error(transport::kOverflow);
  }
  auto room = spare.extend(header_size + size);
  std::copy_n(header, header_size, room.data());
  return room.subspan(header_size);
}

void FrameConnection::queue_behind() {
  output_.append(behind_->spare.bytes());
  behind_->spare.clear();
}

void FrameConnection::start_behind(std::uint64_t timeout_ms, const asio::any_io_executor& caller) {
  // A frame held for the next one to wake the writer goes once this thread is back in its
  // runtime, if nothing woke the writer before.
  // One such task at a time covers every frame held until it runs.
  if (behind_->enqueue(timeout_ms) && !behind_->held_wake_posted.exchange(true)) {
    asio::post(caller, [state = std::weak_ptr<WriteBehind>(behind_)] {
      if (auto alive = state.lock()) {
        alive->held_wake_posted.store(false);
        alive->wake_held();
      }
    });
  }
}

asio::awaitable<base::Result<void>> FrameConnection::wait_behind(bool drain) {
  if (!behind_) co_return base::Result<void>();
  // Held across the wait, which a close or drop meanwhile ends (the queue goes on to the writer);
  // the connection is not touched after that.
  auto state = behind_;
  bool tracked = false;
  for (;;) {
    bool start = false;
    bool settled_now = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return std::unexpected(io_error(asio::error::operation_aborted));
      if (state->error) {
        write_error_ = std::move(state->error);
        state->error.reset();
        // The unwritten frames go out before anything the caller queued since, the rest of the
        // one that failed first.
        FrameBuffer rest(0);
        for (std::size_t i = 0; i < state->queue.size(); ++i) {
          rest.append(state->queue[i].buffer.bytes());
        }
        state->queue.clear();
        state->queued_bytes = 0;
        rest.append(output_.bytes());
        output_ = std::move(rest);
        co_return base::Result<void>();
      }
      const auto settled = [&] {
        return state->queue.empty() || (!drain && !state->full_locked());
      };
      if (settled()) co_return base::Result<void>();
      // A writer that has not started on what it was woken for gets no core: what the socket
      // takes goes out from here instead of waiting for it.
      start = state->write_if_lagging_locked();
      settled_now = settled();
    }
    // Posted once the queue's lock is let go, so that the writer does not start by waiting for it.
    if (start) state->post_begin();
    if (settled_now) co_return base::Result<void>();
    if (!tracked) {
      track_waits(asio::query(co_await asio::this_coro::executor, asio::execution::context), state);
      tracked = true;
    }
    boost::system::error_code ec;
    try {
      co_await state->done.wait();
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kCancelled);
  }
}

asio::awaitable<base::Result<void>> FrameConnection::settle_write() {
  co_return co_await wait_behind(true);
}

base::Error FrameConnection::write_failed(const boost::system::error_code& ec) {
  base::Error error = io_error(ec);
  if (ec != asio::error::operation_aborted) broken_ = error;
  return error;
}

base::Result<void> FrameConnection::take_write_error() {
  base::Error error = std::move(*write_error_);
  write_error_.reset();
  return std::unexpected(std::move(error));
}

asio::awaitable<base::Result<void>> FrameConnection::bounded_flush(std::uint64_t timeout_ms) {
  if (timeout_ms == 0) co_return co_await flush();
  co_return co_await runtime::timeout_future(timeout_ms, flush());
}

base::Result<std::optional<Payload>> FrameConnection::decode_buffered() {
  auto decoded = codec_.decode_frame(input_);
  if (!decoded) finished_ = true;
  return decoded;
}

base::Result<std::optional<Payload>> FrameConnection::try_next_buffered() {
  if (finished_) return std::optional<Payload>();
  if (ahead_) {
    auto item = ahead_->take();
    if (!item) return std::optional<Payload>();
    if (!*item || !**item) finished_ = true;
    return std::move(*item);
  }
  return decode_buffered();
}

std::optional<Payload> FrameConnection::take_buffered_payload(std::size_t min_size,
                                                              std::size_t min_backlog) {
  if (finished_ || !ahead_ || min_size == 0) return std::nullopt;
  auto item = ahead_->take(min_size, min_backlog);
  if (!item) return std::nullopt;
  return std::move(**item);
}

std::optional<Payload> FrameConnection::take_ready_payload() {
  if (finished_ || eof_ || ahead_ || ready_error_) return std::nullopt;
  for (;;) {
    // An error (a frame over the limit) stays in the input for next() to report.
    auto decoded = codec_.decode_frame(input_);
    if (!decoded) return std::nullopt;
    if (*decoded) return std::move(**decoded);
    auto ready = read_ready(codec_.prepare_read(input_));
    if (!ready) return std::nullopt;
    auto [ec, n] = *ready;
    input_.commit(n);
    if (ec) {
      ready_error_ = ec;
      return std::nullopt;
    }
    if (n == 0) {
      eof_ = true;
      return std::nullopt;
    }
  }
}

std::optional<std::pair<error_code, std::size_t>> FrameConnection::read_ready(
    std::span<std::uint8_t> room) {
  if (direct_read_budget_ == 0) return std::nullopt;
  int fd = -1;
  if (auto* tcp = stream_.get_if<asio::ip::tcp::socket>(); tcp && tcp->is_open()) {
    fd = tcp->native_handle();
  } else if (auto* local = stream_.get_if<asio::local::stream_protocol::socket>();
             local && local->is_open()) {
    fd = local->native_handle();
  }
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
  if (n >= 0) {
    const auto got = static_cast<std::size_t>(n);
    direct_read_budget_ -= std::min(direct_read_budget_, got);
    return std::pair{error_code(), got};
  }
  // Nothing there yet (or a signal): the runtime waits for the bytes.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return std::pair{error_code(errno, boost::system::system_category()), std::size_t{0}};
}

asio::awaitable<base::Result<std::optional<Payload>>> FrameConnection::next() {
  if (finished_) co_return std::optional<Payload>();
  if (ahead_) co_return co_await next_ahead();
  for (;;) {
    auto decoded = decode_buffered();
    if (!decoded || *decoded) co_return decoded;
    if (eof_) {
      finished_ = true;
      if (!input_.empty() || codec_.awaiting_payload()) {
        co_return base::make_error(kBytesRemaining, base::ErrorKind::kIo);
      }
      co_return std::optional<Payload>();
    }
    // While a payload is arriving, the read goes straight into its storage and no further than its
    // end: the payload then leaves with the storage it was read into.
    auto room = codec_.prepare_read(input_);
    std::optional<std::pair<error_code, std::size_t>> ready;
    if (ready_error_) {
      ready = std::pair{*std::exchange(ready_error_, std::nullopt), std::size_t{0}};
    } else {
      ready = read_ready(room);
    }
    if (!ready) {
      // Through the runtime, which runs its other work first when the bytes are already there.
      auto [read_ec, read_n] = co_await stream_.async_read_some(
          asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
      ready = std::pair{read_ec, read_n};
      direct_read_budget_ = kDirectReadBudget;
    }
    auto [ec, n] = *ready;
    input_.commit(n);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      eof_ = true;
      continue;
    }
    if (ec) {
      // A cancelled read (a receive time-out) leaves the connection as it was.
      if (ec == asio::error::operation_aborted) co_return std::unexpected(io_error(ec));
      finished_ = true;
      co_return std::unexpected(io_error(ec));
    }
  }
}

asio::awaitable<base::Result<void>> FrameConnection::flush() {
  if (broken_) co_return std::unexpected(*broken_);
  auto settled = co_await settle_write();
  if (!settled) co_return settled;
  if (write_error_) co_return take_write_error();
  while (!output_.empty()) {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(output_.data(), output_.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    output_.consume(n);
    if (ec) co_return std::unexpected(write_failed(ec));
    if (n == 0) co_return base::make_error(kWriteZero, base::ErrorKind::kIo);
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> FrameConnection::send(std::span<const std::uint8_t> payload) {
  if (broken_) co_return std::unexpected(*broken_);
  auto settled = co_await settle_write();
  if (!settled) co_return settled;
  if (write_error_) {
    auto encoded = codec_.encode_frame(payload, output_);
    if (!encoded) co_return encoded;
    co_return take_write_error();
  }
  if (output_.size() >= kInitialBufferCapacity) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  if (!codec_.raw() && payload.size() >= kDirectWriteThreshold) {
    co_return co_await send_direct(payload);
  }
  auto encoded = codec_.encode_frame(payload, output_);
  if (!encoded) co_return encoded;
  co_return co_await flush();
}

base::Result<void> FrameConnection::queue(std::span<const std::uint8_t> payload) {
  if (broken_) return std::unexpected(*broken_);
  return codec_.encode_frame(payload, output_);
}

base::Result<std::span<std::uint8_t>> FrameConnection::append_frame(std::size_t size) {
  std::uint8_t header[4];
  std::size_t header_size = 0;
  if (!codec_.raw()) {
    header_size = BytesCodec::write_header(size, header);
    if (header_size == 0) return base::make_error(transport::kOverflow);
  }
  auto room = output_.extend(header_size + size);
  std::copy_n(header, header_size, room.data());
  return room.subspan(header_size);
}

asio::awaitable<base::Result<void>> FrameConnection::send_direct(
    std::span<const std::uint8_t> payload) {
  std::uint8_t header[4];
  const std::size_t header_size = BytesCodec::write_header(payload.size(), header);
  if (header_size == 0) co_return base::make_error(transport::kOverflow);
  // What is pending (less than 8 KiB: the frames queued before), the header and the payload go
  // out in one gathering write, the payload without a copy into the output buffer; whatever a
  // failed or cancelled write leaves unwritten is kept there for the next send.
  const std::size_t pending = output_.size();
  const std::size_t total = pending + header_size + payload.size();
  std::size_t written = 0;
  // What is not written yet goes back to the output buffer, in order.
  auto keep_unwritten = [&] {
    output_.consume(std::min(written, pending));
    if (written < pending + header_size) {
      const std::size_t from = written > pending ? written - pending : 0;
      output_.append({header + from, header_size - from});
    }
    const std::size_t from = written > pending + header_size ? written - pending - header_size : 0;
    output_.append(payload.subspan(from));
  };
  while (written < total) {
    // A cancellation that came while the last write was completing would make the next co_await
    // throw and lose what that write left unwritten: it ends the send here, the rest kept.
    if (written > 0) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        keep_unwritten();
        co_return std::unexpected(write_failed(asio::error::operation_aborted));
      }
    }
    std::array<asio::const_buffer, 3> buffers;
    std::size_t count = 0;
    if (written < pending) {
      buffers[count++] = asio::buffer(output_.data() + written, pending - written);
    }
    if (written < pending + header_size) {
      const std::size_t from = written > pending ? written - pending : 0;
      buffers[count++] = asio::buffer(header + from, header_size - from);
    }
    const std::size_t payload_from =
        written > pending + header_size ? written - pending - header_size : 0;
    buffers[count++] = asio::buffer(payload.data() + payload_from, payload.size() - payload_from);
    auto [ec, n] = co_await stream_.async_write_some(
        std::span<const asio::const_buffer>(buffers.data(), count),
        asio::as_tuple(asio::use_awaitable));
    written += n;
    if (ec || n == 0) {
      keep_unwritten();
      if (ec) co_return std::unexpected(write_failed(ec));
      co_return base::make_error(kWriteZero, base::ErrorKind::kIo);
    }
  }
  output_.clear();
  co_return base::Result<void>();
}

}  // namespace vqz_common::transport

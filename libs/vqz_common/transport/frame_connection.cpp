#include "libs/vqz_common/transport/frame_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vqz_common::transport {

namespace asio = boost::asio;

namespace {

base::Error io_error(const boost::system::error_code& ec) {
  const bool cancelled = ec == asio::error::operation_aborted;
  return base::Error(ec.message(), cancelled ? base::ErrorKind::kCancelled : base::ErrorKind::kIo);
}

}  // namespace

FrameConnection::FrameConnection(AnyStream stream, BytesCodec codec)
    : stream_(std::move(stream)), codec_(codec) {}

base::Result<std::optional<Payload>> FrameConnection::decode_buffered() {
  auto decoded = codec_.decode_frame(input_);
  if (!decoded) finished_ = true;
  return decoded;
}

base::Result<std::optional<Payload>> FrameConnection::try_next_buffered() {
  if (finished_) return std::optional<Payload>();
  return decode_buffered();
}

asio::awaitable<base::Result<std::optional<Payload>>> FrameConnection::next() {
  if (finished_) co_return std::optional<Payload>();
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
    // While a payload is arriving, read no further than its end: the payload then leaves with the
    // storage it was read into, and nothing of the next frame has to be copied out of it.
    std::size_t limit = static_cast<std::size_t>(-1);
    if (auto awaited = codec_.awaited_length(); awaited && *awaited > input_.size()) {
      limit = *awaited - input_.size();
    }
    auto room = input_.prepare(1, limit);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::as_tuple(asio::use_awaitable));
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
  while (!output_.empty()) {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(output_.data(), output_.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    output_.consume(n);
    if (ec) co_return std::unexpected(io_error(ec));
    if (n == 0) co_return base::make_error(kWriteZero, base::ErrorKind::kIo);
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> FrameConnection::send(std::span<const std::uint8_t> payload) {
  if (output_.size() >= kInitialBufferCapacity) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  if (output_.empty() && !codec_.raw() && payload.size() >= kDirectWriteThreshold) {
    co_return co_await send_direct(payload);
  }
  auto encoded = codec_.encode_frame(payload, output_);
  if (!encoded) co_return encoded;
  co_return co_await flush();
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
  // Header and payload go out as they are, without a copy into the output buffer; whatever a
  // failed or cancelled write leaves unwritten is kept there for the next send.
  std::size_t written = 0;
  const std::size_t total = header_size + payload.size();
  while (written < total) {
    std::array<asio::const_buffer, 2> buffers;
    if (written < header_size) {
      buffers[0] = asio::buffer(header + written, header_size - written);
      buffers[1] = asio::buffer(payload.data(), payload.size());
    } else {
      buffers[0] = asio::buffer(payload.data() + (written - header_size), total - written);
      buffers[1] = asio::const_buffer();
    }
    auto [ec, n] = co_await stream_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    written += n;
    if (ec || n == 0) {
      if (written < header_size) output_.append({header + written, header_size - written});
      const std::size_t from = written > header_size ? written - header_size : 0;
      output_.append(payload.subspan(from));
      if (ec) co_return std::unexpected(io_error(ec));
      co_return base::make_error(kWriteZero, base::ErrorKind::kIo);
    }
  }
  co_return base::Result<void>();
}

}  // namespace vqz_common::transport

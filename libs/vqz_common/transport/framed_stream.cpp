#include "libs/vqz_common/transport/framed_stream.h"

namespace vqz_common::transport {

namespace {

// The storage a frame was received (and opened) into becomes the shared buffer; nothing is copied.
base::Result<std::optional<base::proto::Bytes>> shared(base::Result<std::optional<Payload>> frame) {
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) return std::optional<base::proto::Bytes>();
  return shared_payload(std::move(**frame));
}

}  // namespace

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> Transport::recv_timeout(
    std::uint64_t ms) {
  auto received = co_await timeout_future(ms, next());
  if (!received && received.error().kind() == base::ErrorKind::kTimeout &&
      received.error().message() == kDeadlineElapsed) {
    co_return std::optional<base::proto::Bytes>();
  }
  co_return received;
}

asio::awaitable<base::Result<void>> Transport::flush() { co_return base::Result<void>(); }

TcpFramedStream::TcpFramedStream(AnyStream stream, asio::ip::tcp::endpoint local_addr,
                                 BytesCodec codec)
    : connection_(std::move(stream), codec), local_addr_(local_addr) {}

asio::awaitable<base::Result<void>> TcpFramedStream::send_bytes(
    std::span<const std::uint8_t> bytes) {
  // Once keys are installed nothing leaves this stream in the clear; only set_raw() (which wipes
  // them) brings back unsealed frames.
  if (encryption_) co_return co_await send_raw(bytes);
  if (send_timeout_ms_ == 0) co_return co_await connection_.send(bytes);
  co_return co_await timeout_future(send_timeout_ms_, connection_.send(bytes));
}

asio::awaitable<base::Result<void>> TcpFramedStream::send_raw(std::span<const std::uint8_t> bytes) {
  if (!encryption_) co_return co_await send_bytes(bytes);
  // Refused before sealing: a payload the codec cannot frame must not use up a sequence number,
  // or every later frame would fail to open on the other side.
  if (bytes.size() + transport::kSealOverhead > BytesCodec::kMaxEncodable &&
      !connection_.codec().raw()) {
    co_return base::make_error(transport::kOverflow);
  }
  // Sealed straight into the output buffer behind the frame header and written from there; the
  // sequence number is taken only once the frame is.
  const std::size_t sealed = bytes.size() + transport::kSealOverhead;
  auto seal = [this, bytes](std::span<std::uint8_t> out) { encryption_->seal_into(bytes, out); };
  if (sealed >= kWriteBehindFrame && connection_.write_behind_ready()) {
    // Sealed while the previous frame is still being written; bounded by its own deadline.
    co_return co_await connection_.send_filled_behind(sealed, seal, send_timeout_ms_);
  }
  auto send = connection_.send_filled(sealed, seal);
  if (send_timeout_ms_ == 0) co_return co_await std::move(send);
  co_return co_await timeout_future(send_timeout_ms_, std::move(send));
}

asio::awaitable<base::Result<void>> TcpFramedStream::flush() {
  if (send_timeout_ms_ == 0) co_return co_await connection_.flush();
  co_return co_await timeout_future(send_timeout_ms_, connection_.flush());
}

base::Result<std::optional<base::proto::Bytes>> TcpFramedStream::open_frame(Payload frame) {
  if (!encryption_) return shared_payload(std::move(frame));
  // Opened where it was received: the plain text stays behind the authenticator and leaves as a
  // slice of the storage.
  auto opened = encryption_->open_received_in_place(frame);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<base::proto::Bytes>();
  const std::size_t offset = static_cast<std::size_t>((*opened)->data() - frame.data());
  const std::size_t size = (*opened)->size();
  return shared_payload(std::move(frame)).slice(offset, size);
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> TcpFramedStream::next() {
  for (;;) {
    auto frame = co_await connection_.next();
    if (!frame || !*frame) co_return shared(std::move(frame));
    auto opened = open_frame(std::move(**frame));
    // A frame too short to be sealed carries nothing under the key: skip it.
    if (opened && !*opened) continue;
    co_return opened;
  }
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> TcpFramedStream::recv_timeout(
    std::uint64_t ms) {
  // What is already buffered is returned even when the deadline has passed.
  for (;;) {
    auto buffered = connection_.try_next_buffered();
    if (!buffered || !*buffered) {
      if (!buffered) co_return shared(std::move(buffered));
      break;
    }
    auto opened = open_frame(std::move(**buffered));
    if (opened && !*opened) continue;
    co_return opened;
  }
  if (connection_.finished()) co_return std::optional<base::proto::Bytes>();
  co_return co_await Transport::recv_timeout(ms);
}

}  // namespace vqz_common::transport

#include "libs/vqz_common/transport/framed_stream.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <utility>

#include "libs/vqz_common/runtime/beside.h"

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

asio::awaitable<base::Result<void>> Transport::send_raw_beside(std::span<const std::uint8_t> bytes,
                                                               std::function<void()> meanwhile) {
  meanwhile();
  co_return co_await send_raw(bytes);
}

template <class Seal>
asio::awaitable<base::Result<void>> TcpFramedStream::send_sealed(
    std::span<const std::uint8_t> bytes, Seal seal) {
  // Refused before sealing: a payload the codec cannot frame must not use up a sequence number,
  // or every later frame would fail to open on the other side.
  if (bytes.size() + transport::kSealOverhead > BytesCodec::kMaxEncodable &&
      !connection_.codec().raw()) {
    co_return base::make_error(transport::kOverflow);
  }
  // Sealed straight into the output buffer behind the frame header and written from there; the
  // sequence number is taken only once the frame is.
  const std::size_t sealed = bytes.size() + transport::kSealOverhead;
  auto fill = [bytes, &seal](std::span<std::uint8_t> out) { seal(bytes, out); };
  if (sealed >= kWriteBehindFrame && connection_.write_behind_ready(threads_->writer())) {
    // Sealed while the previous frame is still being written; bounded by its own deadline.
    co_return co_await connection_.send_filled_behind(sealed, fill, send_timeout_ms_);
  }
  auto send = connection_.send_filled(sealed, fill);
  if (send_timeout_ms_ == 0) co_return co_await std::move(send);
  co_return co_await timeout_future(send_timeout_ms_, std::move(send));
}

asio::awaitable<base::Result<void>> TcpFramedStream::send_raw(std::span<const std::uint8_t> bytes) {
  if (!encryption_) co_return co_await send_bytes(bytes);
  co_return co_await send_sealed(
      bytes, [this](std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
        encryption_->seal_into(plain, out);
      });
}

asio::awaitable<base::Result<void>> TcpFramedStream::send_raw_beside(
    std::span<const std::uint8_t> bytes, std::function<void()> meanwhile) {
  if (!encryption_ || bytes.size() + transport::kSealOverhead < kSealBesideFrame) {
    co_return co_await Transport::send_raw_beside(bytes, std::move(meanwhile));
  }
  // The frame is sealed where the send takes it, with nothing else of the caller's thread
  // running until both ends: `meanwhile` may touch what the caller's tasks own.
  bool ran = false;
  auto sent = co_await send_sealed(
      bytes,
      [this, &meanwhile, &ran](std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
        ran = true;
        runtime::run_beside(threads_->helpers(), meanwhile,
                            [&] { encryption_->seal_into(plain, out); });
      });
  // The send ended before its frame was taken (an earlier write's error, a time-out).
  if (!ran) meanwhile();
  co_return sent;
}

asio::awaitable<base::Result<void>> TcpFramedStream::flush() {
  if (send_timeout_ms_ == 0) co_return co_await connection_.flush();
  co_return co_await timeout_future(send_timeout_ms_, connection_.flush());
}

base::Result<std::optional<base::proto::Bytes>> TcpFramedStream::open_frame(Payload frame) {
  if (!encryption_) return shared_payload(std::move(frame));
  // Opened where it was received: the plain text stays behind the authenticator and leaves as a
  // slice of the storage.
  auto slice = [](Payload frame, base::Result<std::optional<std::span<std::uint8_t>>> opened)
      -> base::Result<std::optional<base::proto::Bytes>> {
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<base::proto::Bytes>();
    const std::size_t offset = static_cast<std::size_t>((*opened)->data() - frame.data());
    const std::size_t size = (*opened)->size();
    return shared_payload(std::move(frame)).slice(offset, size);
  };
  if (frame.size() >= kSealBesideFrame && open_two_pays()) {
    // Read ahead: with a backlog. Read here: the socket already holds the next large frame
    // whole (the receiver is what holds the stream back, or it would have waited for it).
    auto following = connection_.take_buffered_payload(kSealBesideFrame, kOpenTwoBacklog);
    if (!following) following = connection_.take_ready_payload();
    if (following && following->size() < kSealBesideFrame) {
      // Too small to pay for a helper: opened after this one, and handed out next.
      auto opened = encryption_->open_received_in_place(frame);
      auto first = slice(std::move(frame), std::move(opened));
      auto second_opened = encryption_->open_received_in_place(*following);
      auto successor = slice(std::move(*following), std::move(second_opened));
      if (!successor || *successor) opened_ahead_ = std::move(successor);
      return first;
    }
    if (following) {
      SessionEncryption::PairOutcome outcome;
      auto [first, second] =
          encryption_->open_two_received_in_place(frame, *following, threads_->helpers(), &outcome);
      paired_open_took(outcome);
      auto successor = slice(std::move(*following), std::move(second));
      if (!successor || *successor) opened_ahead_ = std::move(successor);
      return slice(std::move(frame), std::move(first));
    }
  }
  auto opened = encryption_->open_received_in_place(frame);
  return slice(std::move(frame), std::move(opened));
}

bool TcpFramedStream::open_two_pays() {
  if (inline_opens_left_ == 0) return true;
  --inline_opens_left_;
  return false;
}

void TcpFramedStream::paired_open_took(const SessionEncryption::PairOutcome& outcome) {
  // A pair paid when the helper opened its frame and this thread waited for it less than opening
  // it here would have taken. It did not when the helper had not begun by then (this thread
  // opened both, a wake-up of the helper spent for nothing) or began and then lost its core.
  const bool paid = outcome.beside && outcome.waited < outcome.own;
  pairs_paid_ += ((paid ? 1.0 : 0.0) - pairs_paid_) / 4;
  if (pairs_paid_ < kPairsPaidLeast) {
    inline_opens_left_ = inline_open_run_;
    inline_open_run_ = std::min(inline_open_run_ * 2, kInlineOpenRunMost);
  } else {
    inline_open_run_ = kInlineOpenRunFirst;
  }
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> TcpFramedStream::next() {
  for (;;) {
    if (failed_open_) co_return std::unexpected(*std::exchange(failed_open_, std::nullopt));
    if (opened_ahead_) co_return *std::exchange(opened_ahead_, std::nullopt);
    auto frame = co_await connection_.next();
    if (!frame || !*frame) co_return shared(std::move(frame));
    auto opened = open_frame(std::move(**frame));
    // A frame too short to be sealed carries nothing under the key: skip it.
    if (opened && !*opened) continue;
    if (!opened) {
      // The receive was cut (by its deadline) while this frame came in: the cut's own result
      // takes the place of whatever this one returns, and the frame, its receive number spent,
      // would be gone unreported. Its failure is what the next receive returns.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        failed_open_ = std::move(opened.error());
        co_return base::make_error(
            asio::error::make_error_code(asio::error::operation_aborted).message(),
            base::ErrorKind::kCancelled);
      }
    }
    co_return opened;
  }
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> TcpFramedStream::recv_timeout(
    std::uint64_t ms) {
  // What is already buffered is returned even when the deadline has passed.
  for (;;) {
    if (failed_open_) co_return std::unexpected(*std::exchange(failed_open_, std::nullopt));
    if (opened_ahead_) co_return *std::exchange(opened_ahead_, std::nullopt);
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

#pragma once

// The message stream of every connection to a peer or server. FramedStream owns one Transport:
// TcpFramedStream (TCP, proxied TCP, KCP; here), WebSocketStream, WebRtcStream (their own files).
// Session code sees only FramedStream, so it never knows which transport carries it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/any_stream.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/frame_connection.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
using transport::AnyStream;
using transport::BytesCodec;
using transport::Payload;
using transport::SessionEncryption;

// The time-out race and sleep are the runtime's; named here too because every transport step
// and its callers use them.
using runtime::deadline_after;
using runtime::kDeadlineElapsed;
using runtime::sleep_secs;
using runtime::timeout_error;
using runtime::timeout_future;

enum class TransportKind { kTcp, kWebSocket, kWebRtc };

// One transport kind behind FramedStream. One task at a time uses it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportKind kind() const = 0;

  // Seals with the session key when one is set, then sends (TCP: tcp_send_raw).
  virtual asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) = 0;
  // Sends without sealing while no session key is set; once one is, seals like send_raw (nothing
  // leaves a keyed stream in the clear).
  virtual asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) = 0;
  // send_raw() that also runs `meanwhile` once before it returns. A transport that seals a large
  // frame on the caller's thread runs it beside the sealing (runtime::run_beside on the helpers
  // of the stream's threads: the caller's other tasks wait until both have ended, so `meanwhile`
  // may use what they use, but never this stream); the others run it first.
  //
  virtual asio::awaitable<base::Result<void>> send_raw_beside(std::span<const std::uint8_t> bytes,
                                                              std::function<void()> meanwhile);
  // Waits until every frame a send took has been written; reports an error a write left behind.
  virtual asio::awaitable<base::Result<void>> flush();
  // The next payload (opened when a key is set), an error, or std::nullopt at the end. The
  // payload is the storage it was received into, handed out as the shared buffer: a message
  // parsed from it shares its byte fields (a video frame reaches the decoder without a copy).
  virtual asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() = 0;
  // next() bounded by now + ms; std::nullopt when the deadline passes first. A payload already
  // buffered is returned even with 0 ms. The default races next() against a timer, cancelling
  // the read; transports whose reads cannot be cancelled without loss override it.
  virtual asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> recv_timeout(
      std::uint64_t ms);

  // The encryption state; nullptr where the transport never seals (WebRTC) or none is set.
  virtual SessionEncryption* encryption() { return nullptr; }
  // Installs the session encryption; a transport that overlaps sealing with its I/O does so on
  // `threads`, which must outlive it.
  virtual void set_encryption(SessionEncryption encryption, StreamThreads& threads) {
    (void)encryption;
    (void)threads;
  }
  // Wipes and drops the session encryption.
  virtual void clear_encryption() {}
  // 0 means unbounded.
  virtual void set_send_timeout(std::uint64_t ms) { (void)ms; }
  virtual asio::ip::tcp::endpoint local_addr() const { return {}; }
  // Ends the transport; a pending operation completes with an error.
  virtual void close() {}
};

// A framed byte stream (TCP socket, proxied connection, KCP conversation) with optional sealing.
// Over a TCP socket of its own, sealing overlaps the socket's I/O on both sides. A sealed frame of
// kWriteBehindFrame bytes or more joins the writer thread's queue, and its send returns while
// the frames before are still being written: the error of such a write (its time-out among
// them) is reported by the next send or flush, and a send that waits for room in the queue is
// bounded by the deadlines of the writes before it. Closing or dropping the stream carries the
// queued writes to their end first; flush() tells whether they arrived. Frames are read on the
// receiver's own thread, where they are opened.
class TcpFramedStream final : public Transport {
 public:
  static constexpr std::size_t kWriteBehindFrame = 16 * 1024;
  // The smallest sealed frame whose sealing takes longer than handing work to a helper thread
  // and back: send_raw_beside() runs its work beside the sealing of frames this large.
  static constexpr std::size_t kSealBesideFrame = 64 * 1024;
  // Two large frames are opened at once only while this many frames wait, read ahead (a stream
  // whose connection reads ahead, FrameConnection::start_read_ahead), or when the socket already
  // holds the next large frame whole (FrameConnection::take_ready_payload): the receiver is then
  // what holds the stream back. A receiver that keeps up (a stream bound by its round trip)
  // would only wait for the helper's hand-off.
  static constexpr std::size_t kOpenTwoBacklog = 8;

  TcpFramedStream(AnyStream stream, asio::ip::tcp::endpoint local_addr, BytesCodec codec = {});

  TransportKind kind() const override { return TransportKind::kTcp; }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<base::Result<void>> send_raw_beside(std::span<const std::uint8_t> bytes,
                                                      std::function<void()> meanwhile) override;
  asio::awaitable<base::Result<void>> flush() override;
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override;
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> recv_timeout(
      std::uint64_t ms) override;

  SessionEncryption* encryption() override { return encryption_ ? &*encryption_ : nullptr; }
  void set_encryption(SessionEncryption encryption, StreamThreads& threads) override {
    encryption_ = std::move(encryption);
    threads_ = &threads;
    // Frames are read where they are opened, on the receiver's own thread. Read ahead on the
    // reader thread they gained a few per cent with cores to spare, and beside busy neighbours on
    // the same cores the receiver waited for that thread to get a core on every batch: a tenth of
    // the rate of reading inline.
  }
  void clear_encryption() override { encryption_.reset(); }
  void set_send_timeout(std::uint64_t ms) override { send_timeout_ms_ = ms; }
  std::uint64_t send_timeout() const { return send_timeout_ms_; }
  asio::ip::tcp::endpoint local_addr() const override { return local_addr_; }
  void close() override { connection_.close(); }

  transport::FrameConnection& connection() { return connection_; }

 private:
  // send_raw() once keys are set, with `seal(plain, out)` sealing the frame into its room.
  template <class Seal>
  asio::awaitable<base::Result<void>> send_sealed(std::span<const std::uint8_t> bytes, Seal seal);
  // The frame as the shared buffer, opened when keys are set; std::nullopt for a frame too short
  // to have been sealed. A large frame whose successor is already read ahead and large too, with
  // kOpenTwoBacklog frames waiting, or already whole in the socket, is opened together with it,
  // the successor on a helper thread (a small successor is opened after it);
  // the successor is kept for the next receive.
  base::Result<std::optional<base::proto::Bytes>> open_frame(Payload frame);
  // The successor open_frame() opened early, handed out (and forgotten) by the next receive.
  std::optional<base::Result<std::optional<base::proto::Bytes>>> opened_ahead_;
  // A frame that failed to open in a receive cut meanwhile: reported by the next receive.
  std::optional<base::Error> failed_open_;
  // Whether this large frame may be opened together with its successor: not during a run of
  // frames opened alone after a pair lost to its helper (paired_open_took).
  bool open_two_pays();
  // While fewer than kPairsPaidLeast of the last few pairs paid (their helper did not begin in
  // time, or began and then got no core, beside busy neighbours), the next run of
  // kInlineOpenRunFirst large frames, doubled after each such run in a row up to
  // kInlineOpenRunMost, is opened here alone before a pair is tried again: a receiver never falls
  // below opening inline.
  void paired_open_took(const SessionEncryption::PairOutcome& outcome);
  static constexpr double kPairsPaidLeast = 0.5;
  static constexpr std::size_t kInlineOpenRunFirst = 8;
  static constexpr std::size_t kInlineOpenRunMost = 512;
  std::size_t inline_opens_left_ = 0;
  std::size_t inline_open_run_ = kInlineOpenRunFirst;
  double pairs_paid_ = 1.0;

  transport::FrameConnection connection_;
  asio::ip::tcp::endpoint local_addr_;
  std::optional<SessionEncryption> encryption_;
  // Those of the keys last set: the writer goes on on them after a wipe.
  StreamThreads* threads_ = nullptr;
  std::uint64_t send_timeout_ms_ = 0;
};

class FramedStream {
 public:
  FramedStream() = default;
  explicit FramedStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  FramedStream(FramedStream&&) noexcept = default;
  FramedStream& operator=(FramedStream&&) noexcept = default;

  explicit operator bool() const { return transport_ != nullptr; }
  TransportKind kind() const { return transport_->kind(); }

  // Sends a serialized message (sealed once a session key is set). A message that could not be
  // serialized fails with the serializer's error and nothing is sent.
  asio::awaitable<base::Result<void>> send(std::span<const std::uint8_t> serialized) {
    if (send_watch_) return watched(transport_->send_raw(serialized));
    return transport_->send_raw(serialized);
  }
  template <class Serialized>
  requires requires(const Serialized& b) { std::span<const std::uint8_t>(b); }
  asio::awaitable<base::Result<void>> send(base::Result<Serialized> serialized) {
    if (!serialized) co_return std::unexpected(serialized.error());
    co_return co_await send(std::span<const std::uint8_t>(*serialized));
  }
  // send() that runs `meanwhile` once before it returns, beside the sealing where that pays
  // (Transport::send_raw_beside): the next message can be made while this one is sealed.
  asio::awaitable<base::Result<void>> send_beside(std::span<const std::uint8_t> serialized,
                                                  std::function<void()> meanwhile) {
    if (send_watch_) {
      return watched(transport_->send_raw_beside(serialized, std::move(meanwhile)));
    }
    return transport_->send_raw_beside(serialized, std::move(meanwhile));
  }
  // Sends bytes unsealed while the stream holds no keys; once it does, they are sealed like any
  // payload (only set_raw() brings back frames in the clear).
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) {
    if (send_watch_) return watched(transport_->send_bytes(bytes));
    return transport_->send_bytes(bytes);
  }
  // Told true when a send starts and false when it has ended (however it ended). A session loop
  // that stops reading while it is busy lets its reader go on while one of its own sends waits:
  // two sides that both stop reading while their sends wait for each other never finish. An
  // empty function removes the watch.
  void set_send_watch(std::function<void(bool)> watch) { send_watch_ = std::move(watch); }
  // Waits until every frame taken by a send has been written (a large sealed frame may still be
  // going out when its send returns); reports the error such a write ended with.
  asio::awaitable<base::Result<void>> flush() { return transport_->flush(); }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() {
    return transport_->next();
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> recv_timeout(std::uint64_t ms) {
    return transport_->recv_timeout(ms);
  }

  SessionEncryption* encryption() { return transport_->encryption(); }
  // Whether what goes over the stream is protected end to end: sealed with the session keys, or
  // a WebRTC data channel, which the transport's DTLS protects with the key the login binds to
  // the peer's signed identity (the stream never seals).
  bool end_to_end_encrypted() {
    return transport_ && (kind() == TransportKind::kWebRtc || encryption() != nullptr);
  }
  // The session keys; a TCP stream seals and opens beside its I/O on `threads` from now on, so
  // they must outlive the stream.
  void set_encryption(SessionEncryption encryption, StreamThreads& threads) {
    transport_->set_encryption(std::move(encryption), threads);
  }
  // Raw mode of a session stream: the keys are wiped and dropped; later frames travel unsealed
  // (same frame header).
  void set_raw() { transport_->clear_encryption(); }
  void set_send_timeout(std::uint64_t ms) { transport_->set_send_timeout(ms); }
  asio::ip::tcp::endpoint local_addr() const { return transport_->local_addr(); }
  void close() { transport_->close(); }

  Transport& transport() { return *transport_; }
  template <class T>
  T* get_if() {
    return dynamic_cast<T*>(transport_.get());
  }

 private:
  asio::awaitable<base::Result<void>> watched(asio::awaitable<base::Result<void>> send) {
    struct Scope {
      explicit Scope(const std::function<void(bool)>& watch) : watch(watch) { watch(true); }
      ~Scope() { watch(false); }
      std::function<void(bool)> watch;
    } scope(send_watch_);
    co_return co_await std::move(send);
  }

  std::unique_ptr<Transport> transport_;
  std::function<void(bool)> send_watch_;
};

// A fresh TCP-kind stream: new codec, 8 KiB buffers, no key, send time-out 0.
inline FramedStream make_tcp_framed_stream(AnyStream stream, asio::ip::tcp::endpoint local_addr) {
  return FramedStream(std::make_unique<TcpFramedStream>(std::move(stream), local_addr));
}

}  // namespace vqz_common::transport

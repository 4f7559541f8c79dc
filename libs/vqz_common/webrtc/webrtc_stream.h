#pragma once

// The WebRTC stream: one session carried over the one data channel of one peer connection, its
// hand-over guard, and the process-wide registry through which a repeated offer from the same peer
// reuses the peer connection it already has. Clones of a stream share everything but the send
// time-out: the registry keeps one clone and every taker gets another.
//
// Contract for hostile input (read_webrtc_message): whatever a peer sends, the reader yields whole
// messages of at most the stream's largest-message setting, the end of the stream, or a clear
// error; after an error or the end nothing of a broken message is kept and the peer connection's
// close is under way. The answering stream accepts HANDSHAKE_MAX_FRAME (131,072 bytes) until the
// session raises the limit after login.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"
#include "libs/vqz_common/runtime/fifo_semaphore.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/runtime/watch.h"
#include "libs/vqz_common/webrtc/fragments.h"
#include "libs/vqz_common/webrtc/webrtc_peer.h"

namespace vqz_common::webrtc {

namespace asio = boost::asio;

// What an answering stream accepts before login (the handshake's largest frame).
inline constexpr std::uint64_t kWebRtcHandshakeMaxMessage = 131072;

inline constexpr const char* kConnectTimeout = "WebRTC connect timeout";
inline constexpr const char* kDescriptionNotSet = "PeerConnection description is not set";
inline constexpr const char* kSendGateTimeout = "WebRTC send gate timeout";
inline constexpr const char* kSendTimeout = "WebRTC send timeout";
inline constexpr const char* kWaitConnectedTimeout = "WebRTC wait_connected timeout";
inline constexpr const char* kGateWritersGone = "WebRTC connection state lost before it opened";

// The connection-state watch: `kPending` until the data channel opens, `kOpen` once it is open,
// `kClosed` with the reason ("failed" or "closed") after the peer connection ended. Written by
// the event handlers through GateWriter handles; once none is left while it is still pending,
// waiters fail.
class ConnectionGate {
 public:
  enum class State { kPending, kOpen, kClosed };
  struct Value {
    State state = State::kPending;
    std::string reason;
  };

  Value value() const;
  // No effect once closed: a closed connection never opens again.
  void open();
  // The first reason given stays.
  void close(std::string reason);
  // Completes at kOpen; "WebRTC connection closed: {reason}" at kClosed; kGateWritersGone when
  // no writer is left while pending. Cancellable.
  asio::awaitable<base::Result<void>> wait_open();

 private:
  friend class GateWriter;
  void add_writer();
  void drop_writer();

  mutable std::mutex mutex_;
  Value value_;
  int writers_ = 0;
  runtime::WatchSender changes_;
};

// One writing end of a gate; the gate counts it while it lives.
class GateWriter {
 public:
  GateWriter() = default;
  explicit GateWriter(std::shared_ptr<ConnectionGate> gate);
  GateWriter(GateWriter&& other) noexcept : gate_(std::move(other.gate_)) {}
  GateWriter& operator=(GateWriter&& other) noexcept;
  ~GateWriter() { reset(); }
  ConnectionGate* operator->() const { return gate_.get(); }
  explicit operator bool() const { return gate_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

// Decides whether a stream that a set-up produced was taken over or abandoned.
struct HandoffGuard {
  // Set-up results carrying the stream that were not taken over yet.
  std::atomic<std::uint64_t> pending{0};
  std::atomic<bool> taken{false};
  // The abandoned-peer close has claimed the stream: its registry entry is never reused.
  std::atomic<bool> abandoned{false};
};

// The local candidates of a stream, one RTCIceCandidateInit JSON text each, until gathering ends.
struct LocalCandidates {
  runtime::AsyncMutex lock;
  runtime::ChannelReceiver<std::string> queue;
};

// The detached view of the data channel, cached once the peer allowed it.
struct DetachedSlot {
  runtime::AsyncMutex lock;
  bool detached = false;
};

struct ReadState {
  runtime::AsyncMutex lock;
  FragmentReassembler reassembler;
};

struct WebRtcStream {
  // The DTLS fingerprint of the session's offer SDP (the local one for the offerer, the remote
  // one for the answerer).
  std::string session_key;
  std::shared_ptr<WebRtcPeer> peer_connection;
  std::shared_ptr<ConnectionGate> gate;
  std::shared_ptr<LocalCandidates> local_candidates;
  std::shared_ptr<DetachedSlot> detached_channel;
  std::shared_ptr<runtime::FifoSemaphore> send_gate;
  std::shared_ptr<ReadState> read_state;
  std::shared_ptr<HandoffGuard> guard;
  std::shared_ptr<const std::string> local_endpoint;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_received;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<std::uint64_t>> max_message_size;
  // Set once a signed key exchange (version 0: DTLS protects the channel) finished on it.
  std::shared_ptr<std::atomic<bool>> key_exchanged;
  std::uint64_t timeout_ms = 0;
  bool relay_only = false;
  // Offerer: true; the answerer adopts the peer's channel.
  bool offerer = true;
};

// A stream with fresh shared state around `peer` (gate pending, guard pending 0, one send permit).
WebRtcStream make_webrtc_stream(std::shared_ptr<WebRtcPeer> peer,
                                std::shared_ptr<ConnectionGate> gate,
                                runtime::ChannelReceiver<std::string> local_candidates,
                                std::shared_ptr<std::atomic<bool>> disconnected,
                                std::string session_key, std::string local_endpoint,
                                std::uint64_t timeout_ms, bool relay_only, bool offerer);

// The result of a set-up: a stream not yet taken over. Releasing a holder that still holds its
// stream lowers the guard's `pending`; at 0 with nobody having taken the stream it starts the
// abandoned-peer close on the WebRTC I/O runtime (when that is available).
class HandoffHolder {
 public:
  HandoffHolder() = default;
  explicit HandoffHolder(WebRtcStream stream) : stream_(std::move(stream)) {}
  HandoffHolder(HandoffHolder&& other) noexcept : stream_(std::exchange(other.stream_, {})) {}
  HandoffHolder& operator=(HandoffHolder&& other) noexcept;
  ~HandoffHolder() { release(); }
  bool empty() const { return !stream_.has_value(); }
  // Takes the stream out; the holder is empty afterwards (its release then does nothing).
  std::optional<WebRtcStream> take() { return std::exchange(stream_, std::nullopt); }

 private:
  void release();
  std::optional<WebRtcStream> stream_;
};

// The process-wide map from "offer:<key>" / "answer:<key>" to a stream, under one async mutex.
class WebRtcSessionRegistry {
 public:
  static WebRtcSessionRegistry& instance();

  runtime::AsyncMutex& mutex() { return mutex_; }
  // The following hold the mutex's guard.
  std::map<std::string, WebRtcStream>& entries() { return entries_; }

  // Whether an entry may be handed to a set-up with `relay_only`.
  static bool usable(const WebRtcStream& entry, bool relay_only);

  // For tests: the entry under `key`, read under the lock.
  asio::awaitable<std::optional<WebRtcStream>> find(std::string key);

 private:
  runtime::AsyncMutex mutex_;
  std::map<std::string, WebRtcStream> entries_;
};

// The body of the abandoned-peer close, started by the release of a holder.
asio::awaitable<void> abandoned_peer_close_task(WebRtcStream stream);

// Completes once the gate reads open; the closed-state error or kGateWritersGone otherwise.
asio::awaitable<base::Result<void>> wait_webrtc_open(const WebRtcStream& stream);
// wait_webrtc_open bounded by `timeout_ms` (0: no bound); kWaitConnectedTimeout at the deadline.
asio::awaitable<base::Result<void>> wait_webrtc_connected(const WebRtcStream& stream,
                                                          std::uint64_t timeout_ms);

// The detached view of the data channel (the peer's own message reads and writes), asked of the
// peer once and cached; the peer's refusal is returned unchanged.
asio::awaitable<base::Result<void>> get_detached_channel(const WebRtcStream& stream);

// One message, fragment by fragment. The caller holds a send permit. On a failed fragment
// `partial` tells whether earlier fragments of the message went out.
asio::awaitable<base::Result<void>> write_webrtc_message(const WebRtcStream& stream,
                                                         base::proto::Bytes message, bool& partial);

// One message, the end of the stream (nullopt), or an I/O error.
asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> read_webrtc_message(
    const WebRtcStream& stream);

// The send of one frame with the stream's time-out (read once at the start; 0: no limits).
asio::awaitable<base::Result<void>> webrtc_send(const WebRtcStream& stream,
                                                base::proto::Bytes payload);

// Closes `peer` on the WebRTC I/O runtime and only then returns `permits` permits to `send_gate`;
// without the runtime the permits come back at once and nothing is closed.
void schedule_permit_close(std::shared_ptr<WebRtcPeer> peer,
                           std::shared_ptr<runtime::FifoSemaphore> send_gate,
                           std::uint32_t permits);

// The next local candidate text; nullopt once gathering has ended and every text was taken.
asio::awaitable<std::optional<std::string>> next_local_candidate(const WebRtcStream& stream);

// The largest reassembled message the stream accepts from now on (shared by all clones); the
// peer's receive queue is bounded to follow it.
void set_webrtc_max_message_size(const WebRtcStream& stream, std::uint64_t limit);

// Bytes the peer may queue unread for a stream whose largest message is `max_message_size`.
std::uint64_t receive_queue_limit_for(std::uint64_t max_message_size);

// Whether the stream's ICE path runs over a TURN relay: true for a relay-only stream, else the
// selected pair's answer, nullopt while none is selected.
std::optional<bool> selected_pair_is_relay(const WebRtcStream& stream);
// The connection-type label: "WebRTC+Relay" over a relay, "WebRTC" otherwise (and while unknown).
const char* webrtc_connection_label(const WebRtcStream& stream);

// The DTLS fingerprint of the peer connection's local description, or with `local` false of its
// remote one; kDescriptionNotSet before there is one.
base::Result<std::string> dtls_fingerprint_of(const WebRtcPeer& peer, bool local = true);
// What the signed key exchange binds to: the local fingerprint, nullopt when there is none.
asio::awaitable<std::optional<std::string>> local_dtls_fingerprint(const WebRtcStream& stream);
// What the offering side holds against the peer's signed identity: the remote description's
// fingerprint (the certificate the channel met was checked against it), nullopt when there is
// none.
asio::awaitable<std::optional<std::string>> peer_dtls_fingerprint(const WebRtcStream& stream);

}  // namespace vqz_common::webrtc

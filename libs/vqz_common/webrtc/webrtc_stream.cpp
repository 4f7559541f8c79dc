#include "libs/vqz_common/webrtc/webrtc_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/webrtc/sdp.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

namespace vqz_common::webrtc {

namespace {

constexpr const char* kTarget = "vqz_common::webrtc";

bool is_deadline(const base::Error& error) { return error == runtime::timeout_error(); }

base::Error io_error(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::kIo);
}

// A permit of a send gate, given back when the send ends however it ends, unless it was handed to
// the background close.
class Permit {
 public:
  explicit Permit(std::shared_ptr<runtime::FifoSemaphore> gate) : gate_(std::move(gate)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (gate_) gate_->release();
  }
  void hand_to_close(const std::shared_ptr<WebRtcPeer>& peer) {
    schedule_permit_close(peer, std::exchange(gate_, nullptr), 1);
  }

 private:
  std::shared_ptr<runtime::FifoSemaphore> gate_;
};

// Step 4 of both sends: the writer's outcome decides what becomes of the permit.
base::Result<void> finish_write(base::Result<void> written, bool partial, Permit& permit,
                                const WebRtcStream& stream) {
  if (partial) permit.hand_to_close(stream.peer_connection);
  return written;
}

}  // namespace

ConnectionGate::Value ConnectionGate::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void ConnectionGate::open() {
  {
    std::lock_guard lock(mutex_);
    if (value_.state != State::kPending) return;
    value_.state = State::kOpen;
  }
  changes_.change();
}

void ConnectionGate::close(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    // The first reason stands: a failed peer connection is closed by us in its turn, and its
    // waiters are told that it failed.
    if (value_.state == State::kClosed) return;
    value_ = Value{State::kClosed, std::move(reason)};
  }
  changes_.change();
}

void ConnectionGate::add_writer() {
  std::lock_guard lock(mutex_);
  ++writers_;
}

void ConnectionGate::drop_writer() {
  {
    std::lock_guard lock(mutex_);
    if (--writers_ > 0) return;
  }
  changes_.change();
}

asio::awaitable<base::Result<void>> ConnectionGate::wait_open() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Subscribed before looking: a change in between ends the wait below at once.
    auto changes = changes_.subscribe(executor);
    {
      std::lock_guard lock(mutex_);
      if (value_.state == State::kOpen) co_return base::Result<void>{};
      if (value_.state == State::kClosed) {
        co_return std::unexpected(
            io_error(fmt::format("WebRTC connection closed: {}", value_.reason)));
      }
      if (writers_ == 0) co_return std::unexpected(io_error(kGateWritersGone));
    }
    co_await changes.wait_changed();
  }
}

GateWriter::GateWriter(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {
  if (gate_) gate_->add_writer();
}

GateWriter& GateWriter::operator=(GateWriter&& other) noexcept {
  if (this != &other) {
    reset();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void GateWriter::reset() {
  if (gate_) std::exchange(gate_, nullptr)->drop_writer();
}

WebRtcStream make_webrtc_stream(std::shared_ptr<WebRtcPeer> peer,
                                std::shared_ptr<ConnectionGate> gate,
                                runtime::ChannelReceiver<std::string> local_candidates,
                                std::shared_ptr<std::atomic<bool>> disconnected,
                                std::string session_key, std::string local_endpoint,
                                std::uint64_t timeout_ms, bool relay_only, bool offerer) {
  WebRtcStream stream;
  stream.session_key = std::move(session_key);
  stream.peer_connection = std::move(peer);
  stream.gate = std::move(gate);
  stream.local_candidates = std::make_shared<LocalCandidates>();
  stream.local_candidates->queue = std::move(local_candidates);
  stream.detached_channel = std::make_shared<DetachedSlot>();
  stream.send_gate = std::make_shared<runtime::FifoSemaphore>(1);
  stream.read_state = std::make_shared<ReadState>();
  stream.guard = std::make_shared<HandoffGuard>();
  stream.local_endpoint = std::make_shared<const std::string>(std::move(local_endpoint));
  stream.bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  stream.disconnected = std::move(disconnected);
  // An answering stream serves a peer that has not logged in yet.
  stream.max_message_size = std::make_shared<std::atomic<std::uint64_t>>(
      offerer ? kMaxWebRtcMessage : kWebRtcHandshakeMaxMessage);
  stream.key_exchanged = std::make_shared<std::atomic<bool>>(false);
  stream.timeout_ms = timeout_ms;
  stream.relay_only = relay_only;
  stream.offerer = offerer;
  if (stream.peer_connection) {
    stream.peer_connection->set_receive_limit(
        receive_queue_limit_for(stream.max_message_size->load()));
  }
  return stream;
}

HandoffHolder& HandoffHolder::operator=(HandoffHolder&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::exchange(other.stream_, std::nullopt);
  }
  return *this;
}

void HandoffHolder::release() {
  auto stream = take();
  if (!stream) return;
  auto guard = stream->guard;
  if (guard->pending.fetch_sub(1) != 1 || guard->taken.load()) return;
  // Checked again under the registry's lock by the task: a set-up may reuse the stream meanwhile.
  if (auto executor = webrtc_io_executor()) {
    asio::co_spawn(*executor, abandoned_peer_close_task(std::move(*stream)), asio::detached);
  }
}

WebRtcSessionRegistry& WebRtcSessionRegistry::instance() {
  // Never destroyed: close tasks may still reach it while the process ends.
  static WebRtcSessionRegistry& registry = *new WebRtcSessionRegistry;
  return registry;
}

bool WebRtcSessionRegistry::usable(const WebRtcStream& entry, bool relay_only) {
  return entry.relay_only == relay_only && !entry.guard->abandoned.load() &&
         !entry.disconnected->load() && entry.gate->value().state != ConnectionGate::State::kClosed;
}

asio::awaitable<std::optional<WebRtcStream>> WebRtcSessionRegistry::find(std::string key) {
  auto lock = co_await mutex_.lock();
  auto it = entries_.find(key);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> abandoned_peer_close_task(WebRtcStream stream) {
  auto& registry = WebRtcSessionRegistry::instance();
  {
    auto lock = co_await registry.mutex().lock();
    if (stream.guard->pending.load() != 0 || stream.guard->taken.load()) co_return;
    stream.guard->abandoned.store(true);
  }
  // The peer's close reports no failure of its own (the stack's errors end in its log).
  stream.peer_connection->close();
}

asio::awaitable<base::Result<void>> wait_webrtc_open(const WebRtcStream& stream) {
  return stream.gate->wait_open();
}

asio::awaitable<base::Result<void>> wait_webrtc_connected(const WebRtcStream& stream,
                                                          std::uint64_t timeout_ms) {
  if (timeout_ms == 0) co_return co_await wait_webrtc_open(stream);
  auto opened = co_await runtime::timeout_future(timeout_ms, wait_webrtc_open(stream));
  if (!opened && is_deadline(opened.error())) {
    co_return std::unexpected(base::Error(kWaitConnectedTimeout, base::ErrorKind::kTimeout));
  }
  co_return opened;
}

asio::awaitable<base::Result<void>> get_detached_channel(const WebRtcStream& stream) {
  auto lock = co_await stream.detached_channel->lock.lock();
  if (stream.detached_channel->detached) co_return base::Result<void>{};
  auto detached = stream.peer_connection->detach();
  if (!detached) co_return detached;
  stream.detached_channel->detached = true;
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> write_webrtc_message(const WebRtcStream& stream,
                                                         base::proto::Bytes message,
                                                         bool& partial) {
  if (auto sendable = check_sendable(message.size()); !sendable) co_return sendable;
  if (auto opened = co_await wait_webrtc_open(stream); !opened) co_return opened;
  if (auto detached = co_await get_detached_channel(stream); !detached) co_return detached;
  const std::size_t count = fragment_count(message.size());
  for (std::size_t index = 0; index < count; ++index) {
    const auto fragment = make_fragment(message.span(), index);
    auto written = co_await stream.peer_connection->send(fragment);
    if (!written) {
      partial = index > 0;
      co_return written;
    }
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> read_webrtc_message(
    const WebRtcStream& stream) {
  using Out = base::Result<std::optional<base::proto::Bytes>>;
  auto give_up = [&stream](base::Error error) -> Out {
    spawn_peer_close(stream.peer_connection);
    return std::unexpected(std::move(error));
  };
  if (auto opened = co_await wait_webrtc_open(stream); !opened) {
    co_return give_up(io_error(opened.error().message()));
  }
  if (auto detached = co_await get_detached_channel(stream); !detached) {
    co_return give_up(io_error(detached.error().message()));
  }
  // Held across the waits for further fragments: one reader joins one message.
  auto lock = co_await stream.read_state->lock.lock();
  auto& reassembler = stream.read_state->reassembler;
  reassembler.set_max_message_size(stream.max_message_size->load());
  for (;;) {
    auto message = co_await stream.peer_connection->receive();
    if (!message || message->empty()) {
      LOG_DEBUG(kTarget, "{}", kDataChannelEnded);
      reassembler.reset();
      spawn_peer_close(stream.peer_connection);
      co_return std::optional<base::proto::Bytes>();
    }
    const std::size_t size = message->size();
    stream.bytes_received->fetch_add(size);
    auto step = reassembler.push(*message);
    if (!step) co_return give_up(step.error());
    switch (*step) {
      case FragmentReassembler::Step::kMore:
        continue;
      case FragmentReassembler::Step::kJoined:
        co_return std::optional(reassembler.take_message());
      case FragmentReassembler::Step::kSingle:
        // Handed out without a copy: the fragment's own storage, past its header.
        co_return std::optional(
            base::proto::Bytes::from_vector(std::move(*message)).slice(1, size - 1));
      case FragmentReassembler::Step::kEnd:
        break;
    }
    co_return std::optional<base::proto::Bytes>();
  }
}

asio::awaitable<base::Result<void>> webrtc_send(const WebRtcStream& stream,
                                                base::proto::Bytes payload) {
  const std::uint64_t timeout = stream.timeout_ms;
  auto gate = stream.send_gate;
  if (timeout == 0) {
    if (auto acquired = co_await gate->acquire(); !acquired) {
      co_return std::unexpected(
          io_error(fmt::format("WebRTC send gate closed: {}", acquired.error().message())));
    }
    Permit permit(gate);
    bool partial = false;
    auto written = co_await write_webrtc_message(stream, std::move(payload), partial);
    co_return finish_write(std::move(written), partial, permit, stream);
  }

  auto opened = co_await runtime::timeout_future(timeout, wait_webrtc_open(stream));
  if (!opened) {
    if (is_deadline(opened.error())) {
      co_return std::unexpected(base::Error(kConnectTimeout, base::ErrorKind::kTimeout));
    }
    co_return opened;
  }

  if (auto acquired = co_await gate->acquire_for(timeout); !acquired) {
    if (acquired.error().kind() == base::ErrorKind::kTimeout) {
      co_return std::unexpected(base::Error(kSendGateTimeout, base::ErrorKind::kTimeout));
    }
    co_return std::unexpected(
        io_error(fmt::format("WebRTC send gate closed: {}", acquired.error().message())));
  }
  Permit permit(gate);

  // Shared with the writer, which the time-out may leave running until it honours the cut.
  auto partial = std::make_shared<bool>(false);
  auto write = [](WebRtcStream stream, base::proto::Bytes payload,
                  std::shared_ptr<bool> partial) -> asio::awaitable<base::Result<void>> {
    co_return co_await write_webrtc_message(stream, std::move(payload), *partial);
  };
  auto written =
      co_await runtime::timeout_future(timeout, write(stream, std::move(payload), partial));
  if (!written && is_deadline(written.error())) {
    // Part of the message may be on the channel: the peer connection is given up.
    permit.hand_to_close(stream.peer_connection);
    co_return std::unexpected(base::Error(kSendTimeout, base::ErrorKind::kTimeout));
  }
  co_return finish_write(std::move(written), *partial, permit, stream);
}

void schedule_permit_close(std::shared_ptr<WebRtcPeer> peer,
                           std::shared_ptr<runtime::FifoSemaphore> send_gate,
                           std::uint32_t permits) {
  auto executor = webrtc_io_executor();
  if (!executor || !peer) {
    if (permits != 0 && send_gate) send_gate->release(permits);
    return;
  }
  asio::post(*executor, [peer = std::move(peer), send_gate = std::move(send_gate), permits] {
    peer->close();
    // Only now: no further message goes out on a stream whose last one was cut off.
    if (permits != 0 && send_gate) send_gate->release(permits);
  });
}

asio::awaitable<std::optional<std::string>> next_local_candidate(const WebRtcStream& stream) {
  auto lock = co_await stream.local_candidates->lock.lock();
  co_return co_await stream.local_candidates->queue.receive();
}

std::uint64_t receive_queue_limit_for(std::uint64_t max_message_size) {
  constexpr std::uint64_t kFloor = 4 << 20;
  constexpr std::uint64_t kCeiling = 64 << 20;
  const std::uint64_t wanted =
      std::min(max_message_size, kCeiling) * 2 + 2 * (kFragmentPayload + 1);
  return std::clamp(wanted, kFloor, kCeiling);
}

void set_webrtc_max_message_size(const WebRtcStream& stream, std::uint64_t limit) {
  stream.max_message_size->store(limit);
  stream.peer_connection->set_receive_limit(receive_queue_limit_for(limit));
}

std::optional<bool> selected_pair_is_relay(const WebRtcStream& stream) {
  if (stream.relay_only) return true;
  return stream.peer_connection->selected_pair_is_relay();
}

const char* webrtc_connection_label(const WebRtcStream& stream) {
  return selected_pair_is_relay(stream).value_or(false) ? "WebRTC+Relay" : "WebRTC";
}

base::Result<std::string> dtls_fingerprint_of(const WebRtcPeer& peer, bool local) {
  const std::string description = local ? peer.local_description() : peer.remote_description();
  if (description.empty()) return base::make_error(kDescriptionNotSet);
  return sdp_fingerprint(description);
}

asio::awaitable<std::optional<std::string>> local_dtls_fingerprint(const WebRtcStream& stream) {
  auto fingerprint = dtls_fingerprint_of(*stream.peer_connection);
  if (!fingerprint) co_return std::nullopt;
  co_return std::move(*fingerprint);
}

asio::awaitable<std::optional<std::string>> peer_dtls_fingerprint(const WebRtcStream& stream) {
  auto fingerprint = dtls_fingerprint_of(*stream.peer_connection, false);
  if (!fingerprint) co_return std::nullopt;
  co_return std::move(*fingerprint);
}

}  // namespace vqz_common::webrtc

#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"

#include <pthread.h>

#include <algorithm>

#include "libs/vqz_common/log/log.h"

namespace vqz_common::webrtc {

FakeWebRtcPeer::FakeWebRtcPeer(std::shared_ptr<WebRtcPeerObserver> observer,
                               boost::asio::any_io_executor executor, std::string sdp)
    : observer_(std::move(observer)),
      sdp_(std::move(sdp)),
      inbound_bell_(executor),
      stall_bell_(executor),
      hold_bell_(executor) {}

void FakeWebRtcPeer::link(const std::shared_ptr<FakeWebRtcPeer>& other) {
  std::lock_guard lock(mutex_);
  other_ = other;
}

boost::asio::awaitable<base::Result<std::string>> FakeWebRtcPeer::create_offer() {
  std::lock_guard lock(mutex_);
  description_ = sdp_;
  co_return sdp_;
}

boost::asio::awaitable<base::Result<std::string>> FakeWebRtcPeer::create_answer(
    std::string offer_sdp) {
  std::lock_guard lock(mutex_);
  remote_description_ = std::move(offer_sdp);
  description_ = sdp_;
  co_return sdp_;
}

boost::asio::awaitable<base::Result<void>> FakeWebRtcPeer::set_remote_answer(
    std::string answer_sdp) {
  std::lock_guard lock(mutex_);
  remote_description_ = std::move(answer_sdp);
  co_return base::Result<void>{};
}

std::string FakeWebRtcPeer::local_description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

std::string FakeWebRtcPeer::remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_description_;
}

base::Result<void> FakeWebRtcPeer::add_remote_candidate(const IceCandidate&) {
  std::lock_guard lock(mutex_);
  ++remote_candidates_;
  return {};
}

std::uint64_t FakeWebRtcPeer::remote_candidates() const {
  std::lock_guard lock(mutex_);
  return remote_candidates_;
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> FakeWebRtcPeer::receive() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!inbound_.empty()) {
        auto message = std::move(inbound_.front());
        inbound_.pop_front();
        queued_ -= message.size();
        co_return message;
      }
      if (reads_ended_) co_return std::nullopt;
    }
    co_await inbound_bell_.wait();
  }
}

boost::asio::awaitable<base::Result<void>> FakeWebRtcPeer::send(
    std::span<const std::uint8_t> message) {
  std::uint64_t index = 0;
  std::shared_ptr<FakeWebRtcPeer> other;
  bool stall = false;
  {
    std::lock_guard lock(mutex_);
    index = sends_++;
    other = other_.lock();
    stall = index == stall_at_;
    if (index == fail_at_)
      co_return base::make_error("scripted write failure", base::ErrorKind::kIo);
  }
  // Never rung: the send ends only by its cancellation.
  if (stall) co_await stall_bell_.wait();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!hold_) break;
    }
    co_await hold_bell_.wait();
  }
  {
    std::lock_guard lock(mutex_);
    if (closes_ > 0) co_return base::make_error("WebRTC data channel closed", base::ErrorKind::kIo);
  }
  if (other) other->inject({message.begin(), message.end()});
  co_return base::Result<void>{};
}

base::Result<void> FakeWebRtcPeer::detach() {
  std::lock_guard lock(mutex_);
  if (!refuse_detach_.empty()) return base::make_error(refuse_detach_, base::ErrorKind::kIo);
  return {};
}

void FakeWebRtcPeer::set_receive_limit(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  receive_limit_ = bytes;
}

std::optional<bool> FakeWebRtcPeer::selected_pair_is_relay() const {
  std::lock_guard lock(mutex_);
  return relay_;
}

void FakeWebRtcPeer::close() {
  std::shared_ptr<FakeWebRtcPeer> other;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = closes_++ == 0;
    if (first) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      closed_on_ = name;
    }
    other = other_.lock();
    closed_changed_.notify_all();
  }
  end_reads();
  if (!first) return;
  if (other) other->end_reads();
  if (observer_) observer_->on_state(PeerConnectionState::kClosed);
}

void FakeWebRtcPeer::refuse_detach(std::string reason) {
  std::lock_guard lock(mutex_);
  refuse_detach_ = std::move(reason);
}

void FakeWebRtcPeer::fail_send_at(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  fail_at_ = index;
}

void FakeWebRtcPeer::stall_send_at(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  stall_at_ = index;
}

void FakeWebRtcPeer::hold_sends() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void FakeWebRtcPeer::release_sends() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  hold_bell_.ring();
}

void FakeWebRtcPeer::set_selected_pair_is_relay(std::optional<bool> relay) {
  std::lock_guard lock(mutex_);
  relay_ = relay;
}

void FakeWebRtcPeer::inject(std::vector<std::uint8_t> message) {
  {
    std::lock_guard lock(mutex_);
    if (reads_ended_) return;
    if (queued_ + message.size() > receive_limit_) {
      // As the stack side does: the channel ends rather than the queue growing.
      overflowed_ = true;
      reads_ended_ = true;
      LOG_ERROR("vqz_common::webrtc",
                "WebRTC receive queue over {} bytes unread; the data channel is ended",
                receive_limit_);
    } else {
      queued_ += message.size();
      peak_ = std::max(peak_, queued_);
      inbound_.push_back(std::move(message));
    }
  }
  inbound_bell_.ring();
}

void FakeWebRtcPeer::report_open() { observer_->on_channel_open(); }
void FakeWebRtcPeer::report_state(PeerConnectionState state) { observer_->on_state(state); }
void FakeWebRtcPeer::report_candidate(std::string attribute) {
  observer_->on_local_candidate(IceCandidate{std::move(attribute), 0});
}
void FakeWebRtcPeer::report_gathering_complete() { observer_->on_gathering_complete(); }
bool FakeWebRtcPeer::report_incoming_channel(const IncomingChannel& channel) {
  return observer_->on_incoming_channel(channel);
}

std::uint64_t FakeWebRtcPeer::sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

int FakeWebRtcPeer::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::uint64_t FakeWebRtcPeer::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

std::uint64_t FakeWebRtcPeer::peak_queued_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

bool FakeWebRtcPeer::receive_overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::string FakeWebRtcPeer::closed_on_thread() const {
  std::lock_guard lock(mutex_);
  return closed_on_;
}

bool FakeWebRtcPeer::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return closed_changed_.wait_for(lock, limit, [this] { return closes_ > 0; });
}

void FakeWebRtcPeer::end_reads() {
  {
    std::lock_guard lock(mutex_);
    reads_ended_ = true;
  }
  inbound_bell_.ring();
}

}  // namespace vqz_common::webrtc

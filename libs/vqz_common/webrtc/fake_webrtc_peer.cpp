#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"

#include <pthread.h>

namespace vqz_common::webrtc {

boost::asio::awaitable<base::Result<std::string>> FakeWebRtcPeer::create_offer() {
  std::lock_guard lock(mutex_);
  description_ = local_sdp_;
  co_return local_sdp_;
}

boost::asio::awaitable<base::Result<std::string>> FakeWebRtcPeer::create_answer(std::string) {
  std::lock_guard lock(mutex_);
  description_ = local_sdp_;
  co_return local_sdp_;
}

boost::asio::awaitable<base::Result<void>> FakeWebRtcPeer::set_remote_answer(std::string) {
  co_return base::Result<void>{};
}

std::string FakeWebRtcPeer::local_description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

base::Result<void> FakeWebRtcPeer::add_remote_candidate(const IceCandidate&) { return {}; }

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> FakeWebRtcPeer::receive() {
  co_return std::nullopt;
}

boost::asio::awaitable<base::Result<void>> FakeWebRtcPeer::send(std::span<const std::uint8_t>) {
  co_return base::make_error("WebRTC data channel closed", base::ErrorKind::kIo);
}

void FakeWebRtcPeer::close() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::lock_guard lock(mutex_);
  if (closes_++ == 0) closed_on_ = name;
  closed_changed_.notify_all();
}

void FakeWebRtcPeer::set_local_sdp(std::string sdp) {
  std::lock_guard lock(mutex_);
  local_sdp_ = std::move(sdp);
}

bool FakeWebRtcPeer::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return closed_changed_.wait_for(lock, limit, [this] { return closes_ > 0; });
}

std::string FakeWebRtcPeer::closed_on_thread() const {
  std::lock_guard lock(mutex_);
  return closed_on_;
}

}  // namespace vqz_common::webrtc

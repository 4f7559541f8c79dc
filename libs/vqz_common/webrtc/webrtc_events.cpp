#include "libs/vqz_common/webrtc/webrtc_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

namespace vqz_common::webrtc {

namespace {

constexpr const char* kTarget = "vqz_common::webrtc";

// Removes every registry entry of `peer`.
boost::asio::awaitable<void> forget_peer(std::shared_ptr<WebRtcPeer> peer) {
  auto& registry = WebRtcSessionRegistry::instance();
  std::vector<std::string> removed;
  {
    auto lock = co_await registry.mutex().lock();
    auto& entries = registry.entries();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.peer_connection == peer) {
        removed.push_back(it->first);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& key : removed) LOG_DEBUG(kTarget, "WebRTC session removed key: {}", key);
}

}  // namespace

StreamEvents::StreamEvents(boost::asio::any_io_executor executor,
                           std::shared_ptr<ConnectionGate> gate, bool offerer,
                           std::shared_ptr<std::atomic<bool>> disconnected,
                           runtime::ChannelSender<std::string> local_candidates)
    : executor_(std::move(executor)),
      offerer_(offerer),
      disconnected_(std::move(disconnected)),
      open_writer_(gate),
      state_writer_(gate),
      local_candidates_(std::move(local_candidates)) {}

void StreamEvents::attach(std::weak_ptr<WebRtcPeer> peer) {
  std::lock_guard lock(mutex_);
  peer_ = std::move(peer);
}

void StreamEvents::on_local_candidate(IceCandidate candidate) {
  std::string_view attribute = candidate.candidate;
  if (attribute.starts_with("a=")) attribute.remove_prefix(2);
  if (attribute.starts_with("candidate:")) attribute.remove_prefix(10);
  std::lock_guard lock(mutex_);
  if (!local_candidates_) return;
  auto text = local_candidate_json(attribute);
  if (!text) {
    LOG_WARN(kTarget, "failed to serialize local ICE candidate: {}", text.error().message());
    return;
  }
  // A queue whose reader is gone drops the text.
  local_candidates_.send(std::move(*text));
}

void StreamEvents::on_gathering_complete() { end_local_candidates(); }

void StreamEvents::end_local_candidates() {
  std::lock_guard lock(mutex_);
  local_candidates_.reset();
}

void StreamEvents::on_state(PeerConnectionState state) {
  const std::string_view text = peer_connection_state_text(state);
  LOG_DEBUG(kTarget, "WebRTC session peer connection state: {}", text);
  if (state == PeerConnectionState::kDisconnected) disconnected_->store(true);
  if (state == PeerConnectionState::kConnected) disconnected_->store(false);
  if (state != PeerConnectionState::kFailed && state != PeerConnectionState::kClosed) return;

  std::shared_ptr<WebRtcPeer> peer;
  {
    std::lock_guard lock(mutex_);
    if (state_writer_) state_writer_->close(std::string(text));
    peer = peer_.lock();
  }
  LOG_DEBUG(kTarget, "WebRTC session closing due to {}", text);
  // The channel ends with the peer connection; a closed one is already ending.
  if (peer && state == PeerConnectionState::kFailed) spawn_peer_close(peer);
  LOG_DEBUG(kTarget, "WebRTC session stream closed");
  if (!peer) return;
  end_local_candidates();
  boost::asio::co_spawn(executor_, forget_peer(std::move(peer)), boost::asio::detached);
}

bool StreamEvents::on_incoming_channel(const IncomingChannel& channel) {
  const bool reliable =
      channel.ordered && channel.max_retransmits < 0 && channel.max_packet_lifetime < 0;
  if (!reliable) {
    LOG_WARN(kTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable",
             channel.label);
    return false;
  }
  // The offering side opens the channel itself and adopts none.
  if (offerer_ || accepted_.exchange(true)) {
    LOG_WARN(kTarget, "Ignoring extra WebRTC data channel {}", channel.label);
    return false;
  }
  LOG_DEBUG(kTarget, "Remote data channel {} ready", channel.label);
  return true;
}

void StreamEvents::on_channel_open() {
  if (offerer_) LOG_DEBUG(kTarget, "Local data channel bootstrap open.");
  std::lock_guard lock(mutex_);
  if (!open_writer_) return;
  open_writer_->open();
  open_writer_.reset();
}

}  // namespace vqz_common::webrtc

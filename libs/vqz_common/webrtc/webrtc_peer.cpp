#include "libs/vqz_common/webrtc/webrtc_peer.h"

namespace vqz_common::webrtc {

std::string_view peer_connection_state_text(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "Unspecified";
}

}  // namespace vqz_common::webrtc

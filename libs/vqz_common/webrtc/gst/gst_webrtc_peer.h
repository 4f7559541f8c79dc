#pragma once

// The WebRtcPeer over GStreamer's webrtcbin and libnice, with what webrtcbin leaves out: a
// certificate of its own per connection, the remote certificate checked against the remote
// description before any byte passes, detached reads and writes with back-pressure, the local
// addresses and servers handed to the ICE agent as this transport wants them, the checks of
// remote candidates and the selected pair.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "libs/base/result.h"
#include "libs/vqz_common/webrtc/webrtc_peer.h"

namespace vqz_common::webrtc {

// Writes wait while more than this is queued in the channel.
inline constexpr std::uint64_t kSendBufferLimit = 1024 * 1024;

// A peer connection with its own pipeline. `executor` runs the peer's own follow-ups (the
// certificate check, closing refused channels): the WebRTC I/O runtime's. Fails when
// GStreamer or webrtcbin cannot be had, or a hook the checks need cannot be installed.
base::Result<std::shared_ptr<WebRtcPeer>> create_gst_webrtc_peer(
    const WebRtcPeerConfig& config, std::shared_ptr<WebRtcPeerObserver> observer,
    boost::asio::any_io_executor executor);

}  // namespace vqz_common::webrtc

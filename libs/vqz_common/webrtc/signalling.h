#pragma once

// What arrives from the peer through the ID server, handed to the peer connection: one
// candidate text at a time, and the peer's answer as an endpoint string.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/webrtc/webrtc_peer.h"

namespace vqz_common::webrtc {

// Adds one received candidate text. Empty input changes nothing; a text that is not a candidate
// gives the JSON reader's error, and the stack's refusal (no remote description yet, a bad
// attribute) is returned unchanged.
base::Result<void> webrtc_signal_handler(WebRtcPeer& peer, std::string_view bytes);

// Sets the peer's answer, given as an endpoint string, as the remote description.
boost::asio::awaitable<base::Result<void>> set_remote_endpoint(WebRtcPeer& peer,
                                                               std::string_view endpoint);

}  // namespace vqz_common::webrtc

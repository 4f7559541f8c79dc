#pragma once

// The set-up of a WebRTC stream and its hand-over to the caller. The set-up always runs on the
// WebRTC I/O runtime, whatever task asks for it: it decides the role (an empty remote endpoint
// makes the offer), builds the peer connection with its handlers, produces the local endpoint
// string and records the stream in the session registry, where a repeated offer from the same
// peer finds the peer connection it already has. It returns once the local description is set;
// the data channel opens later through the stream's gate.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/webrtc/webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"

namespace vqz_common::webrtc {

inline constexpr const char* kRuntimeUnavailable = "WebRTC I/O runtime unavailable";
inline constexpr const char* kHandoffEmpty = "WebRTC setup handoff was empty";
inline constexpr const char* kNoPeerFactory = "WebRTC is not available in this process";
// The ICE agent's connectivity checks per candidate pair when answering a remote endpoint.
inline constexpr unsigned kAnswerMaxBindingRequests = 74;
// Endpoint strings travel in one rendezvous message that may go over UDP.
inline constexpr std::size_t kEndpointUdpBudget = 1024;

using WebRtcPeerFactory = std::function<base::Result<std::shared_ptr<WebRtcPeer>>(
    const WebRtcPeerConfig&, std::shared_ptr<WebRtcPeerObserver>, boost::asio::any_io_executor)>;

// What a set-up takes from the process: the stack that makes peer connections and the options
// "ice-servers" and "allow-webrtc-congestion-control" as they read now.
struct WebRtcSetupEnvironment {
  WebRtcPeerFactory create_peer;
  std::function<std::string(std::string_view)> get_option;
};

// Installed once by the program (the GStreamer peer and the configuration store); tests install
// their own.
void set_webrtc_setup_environment(WebRtcSetupEnvironment environment);

// Whether set-ups turn SCTP congestion control off for the associations they create (the last
// set-up's decision: the option "allow-webrtc-congestion-control" is not exactly "Y").
bool sctp_congestion_control_off();

// The set-up itself; run on the WebRTC I/O runtime.
boost::asio::awaitable<base::Result<HandoffHolder>> webrtc_stream_setup(
    WebRtcSetupEnvironment environment, std::string remote_endpoint, std::uint64_t timeout_ms,
    bool relay_only);

// Runs the set-up on the WebRTC I/O runtime and hands its stream over (taken, pending lowered).
// Dropping the hand-over while it waits leaves the set-up running; a stream nobody takes is then
// closed in the background.
boost::asio::awaitable<base::Result<WebRtcStream>> webrtc_setup_handoff(
    std::string_view remote_endpoint, std::uint64_t timeout_ms, bool relay_only);

}  // namespace vqz_common::webrtc

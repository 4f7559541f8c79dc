#pragma once

// Carries ICE candidates between the WebRTC transport and the peer through the ID server while a
// data channel is being set up: every local candidate goes out as `IceCandidate` and once more
// when it is at least 400 ms old; candidates from the server that carry this session's key are
// added to the WebRTC stream. Ends on the stop signal, a failed or slow send, or the end of the
// server link.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "src/client/health_check_clock.h"

namespace libquorvane::client {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

inline constexpr std::chrono::milliseconds kIceResendAge{400};
inline constexpr std::uint64_t kIceSendTimeoutMs = 3000;
inline constexpr std::uint64_t kIceReceiveTimeoutMs = 100;
// The most remote candidates one bridge hands to the WebRTC stream.
inline constexpr std::uint64_t kMaxBridgedIceCandidates = vqz_common::webrtc::kMaxRemoteCandidates;

using IceCandidateReceiver = vqz_common::runtime::ChannelReceiver<std::string>;
using IceCandidateSender = vqz_common::runtime::ChannelSender<std::string>;
// Adds one remote candidate to the WebRTC stream (the WebRTC port's add_candidate).
using AddRemoteCandidate = std::function<base::Result<void>(std::string_view candidate)>;

// What the bridge did, for the caller's log and the tests.
struct IceBridgeCounts {
  std::uint64_t sent = 0;      // first sends
  std::uint64_t resent = 0;    // second sends
  std::uint64_t added = 0;     // remote candidates the WebRTC stream took
  std::uint64_t rejected = 0;  // remote candidates it refused
  std::uint64_t dropped = 0;   // remote candidates past kMaxBridgedIceCandidates
};

asio::awaitable<IceBridgeCounts> ice_candidate_bridge(FramedStream rendezvous,
                                                      AddRemoteCandidate add_remote, std::string id,
                                                      std::string session_key, StopSignal stop,
                                                      IceCandidateReceiver local_candidates,
                                                      TaskClock& clock);
// The same on the steady clock.
asio::awaitable<IceBridgeCounts> ice_candidate_bridge(FramedStream rendezvous,
                                                      AddRemoteCandidate add_remote, std::string id,
                                                      std::string session_key, StopSignal stop,
                                                      IceCandidateReceiver local_candidates);

}  // namespace libquorvane::client

#include "libs/vqz_common/webrtc/signalling.h"

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/sdp.h"

namespace vqz_common::webrtc {
namespace {
constexpr const char* kTarget = "vqz_common::webrtc";
}  // namespace

base::Result<void> webrtc_signal_handler(WebRtcPeer& peer, std::string_view bytes) {
  auto init = parse_candidate_json(bytes);
  if (!init) return std::unexpected(init.error());
  if (!*init) return {};
  return peer.add_remote_candidate(
      IceCandidate{std::move((*init)->candidate), (*init)->sdp_mline_index.value_or(0)});
}

boost::asio::awaitable<base::Result<void>> set_remote_endpoint(WebRtcPeer& peer,
                                                               std::string_view endpoint) {
  auto json = parse_webrtc_endpoint(endpoint);
  if (!json) co_return std::unexpected(json.error());
  LOG_DEBUG(kTarget, "WebRTC set remote sdp ({} bytes)", json->size());
  auto description = parse_session_description(*json);
  if (!description) co_return std::unexpected(description.error());
  co_return co_await peer.set_remote_answer(std::move(description->sdp));
}

}  // namespace vqz_common::webrtc

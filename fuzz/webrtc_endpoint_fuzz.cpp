// A peer's endpoint string as the ID server forwards it: parse_webrtc_endpoint, the JSON of the
// session description, then sdp_fingerprint of its SDP. The input is also read directly as SDP
// and as description JSON, and a description that reads is written back as an endpoint, which
// must read again to the same type and the filtered SDP.
// Inputs run up to fuzz_webrtc_endpoint.max_len (1 MiB, as large as a rendezvous message).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/sdp.h"

namespace webrtc = vqz_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)webrtc::sdp_fingerprint(input);
  (void)webrtc::parse_session_description(input);
  auto json = webrtc::parse_webrtc_endpoint(input);
  if (!json) return 0;
  auto description = webrtc::parse_session_description(*json);
  if (!description) return 0;
  (void)webrtc::sdp_fingerprint(description->sdp);
  for (bool relay_only : {false, true}) {
    auto endpoint = webrtc::build_webrtc_endpoint(*description, relay_only);
    if (!endpoint) std::abort();  // the SDP came out of a JSON reader: it is UTF-8
    auto again = webrtc::parse_webrtc_endpoint(*endpoint);
    if (!again) std::abort();
    auto reread = webrtc::parse_session_description(*again);
    if (!reread || reread->type != description->type ||
        reread->sdp != webrtc::filter_sdp(description->sdp)) {
      std::abort();
    }
  }
  return 0;
}

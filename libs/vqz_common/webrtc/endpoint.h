#pragma once

// Endpoint strings: how a side's session description (offer or answer) travels through the ID
// server. "webrtc://" followed by padded standard Base64 of a compact JSON object with the
// members "ice_policy" ("all", only for a stream that is not relay-only), "sdp" and "type", in
// that order. The SDP goes without its candidate lines: candidates trickle separately.
//
// Contract for hostile input (parse_webrtc_endpoint): any text gives the JSON text or one of the
// three errors below; only canonical Base64 is read (no white space, padding present, unused
// bits zero), so one description has exactly one endpoint string.

#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/webrtc/sdp.h"

namespace vqz_common::webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";
inline constexpr const char* kInvalidEndpoint = "Invalid WebRTC endpoint format";
inline constexpr const char* kBadEndpointBase64 = "Failed to decode Base64 SDP";
inline constexpr const char* kEndpointNotUtf8 = "Failed to convert decoded bytes to UTF-8";

// The SDP without "a=candidate:" and "a=end-of-candidates" lines, every line ended by CRLF.
std::string filter_sdp(std::string_view sdp);

// Fails only when the JSON writer does (an SDP that is not UTF-8).
base::Result<std::string> build_webrtc_endpoint(const SessionDescription& description,
                                                bool relay_only);

// The JSON text of an endpoint string ("webrtc://" alone gives the empty text). Errors are of
// the generic kind (invalid input): kInvalidEndpoint, kBadEndpointBase64, kEndpointNotUtf8.
base::Result<std::string> parse_webrtc_endpoint(std::string_view endpoint);

// Standard padded Base64 read strictly: no ignored characters, the whole text consumed.
base::Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace vqz_common::webrtc

namespace vqz_common::webrtc {

// Whether an offer's endpoint string asks for every kind of candidate: its "ice_policy" member
// is exactly the string "all". Anything else (no member, another value, a JSON text that does
// not read) means relay only; the endpoint's own errors are returned.
base::Result<bool> endpoint_allows_all_candidates(std::string_view endpoint);

}  // namespace vqz_common::webrtc

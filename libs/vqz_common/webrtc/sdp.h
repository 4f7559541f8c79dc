#pragma once

// Session descriptions: the SDP lines this transport looks at, the description's JSON form, and
// the DTLS fingerprint that names a session and binds its stream to the signed key exchange.
//
// Contract for hostile input: any bytes, however long, give a parsed value or an error, never a
// crash; the parser keeps only attributes and media types, so its memory is bounded by the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::webrtc {

struct SdpAttribute {
  std::string name;
  // None for a flag attribute ("a=name" without a colon).
  std::optional<std::string> value;
};

struct SdpMedia {
  std::string media;  // "audio", "video", "application", ...
  std::vector<SdpAttribute> attributes;
};

struct SdpMessage {
  std::vector<SdpAttribute> session_attributes;
  std::vector<SdpMedia> media;
};

// The line of `text` that starts at `pos`, without its line break (a line feed, with the carriage
// return before it); `pos` moves to the next line. A last line without line feed counts.
std::string_view next_sdp_line(std::string_view text, std::size_t& pos);

// Lines are split at line feeds (a carriage return before one belongs to the break) and empty
// lines are passed over; every other line must be "<letter>=<value>", and a media line must
// name its media type.
base::Result<SdpMessage> parse_sdp(std::string_view text);

// The value of the first session-level "fingerprint" attribute, else of the first one of the
// first "application" section that has one with a value. "SDP fingerprint attribute not found"
// otherwise; the parser's error for text that is no SDP.
base::Result<std::string> sdp_fingerprint(std::string_view sdp);

enum class SdpType { kUnspecified, kOffer, kPranswer, kAnswer, kRollback };
// "offer", "pranswer", "answer", "rollback"; "Unspecified" for a description without type.
const char* sdp_type_text(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::kUnspecified;
  std::string sdp;
};

// Reads the JSON form {"type": ..., "sdp": ...}; other members (such as "ice_policy") are
// ignored, text after the object other than white space is an error. Errors carry the JSON
// reader's text.
base::Result<SessionDescription> parse_session_description(std::string_view json);

}  // namespace vqz_common::webrtc

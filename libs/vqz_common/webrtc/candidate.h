#pragma once

// ICE candidate texts: each gathered candidate travels through the ID server on its own, as
// the JSON form of the ICE-candidate-init dictionary, and a received one is read back here
// before it reaches the stack, together with the SDP candidate attribute it carries.
//
// Contract for hostile input: any bytes give a parsed candidate, the end of the peer's
// candidates, nothing (empty input), or an error; errors never echo the input (a peer decides
// its length).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::webrtc {

// The most remote candidates one connection attempt hands to its peer connection, whose ICE
// agent keeps every candidate it takes and pairs it with ours. A peer has a few addresses, each
// sent twice; past this many, candidates come from a peer or an ID server that floods, and are
// dropped.
inline constexpr std::size_t kMaxRemoteCandidates = 256;

struct IceCandidateInit {
  // "candidate:" and the attribute text (or the attribute text alone, as some peers write it).
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// The text sent for a local candidate: {"candidate":"candidate:<attribute>","sdpMid":"",
// "sdpMLineIndex":0,"usernameFragment":null}. Fails only when the JSON writer does (an
// attribute text that is not UTF-8).
base::Result<std::string> local_candidate_json(std::string_view attribute);

// A received candidate text. Empty input gives nothing (accepted, changes nothing). Otherwise
// one JSON object with a string "candidate"; "sdpMid" and "usernameFragment" strings or null,
// "sdpMLineIndex" an unsigned 16-bit number or null; other members ignored; only white space
// may follow the object. Errors carry the JSON reader's text (kind kInvalidData).
base::Result<std::optional<IceCandidateInit>> parse_candidate_json(std::string_view bytes);

// An SDP candidate attribute: foundation, component, transport, priority, address, port,
// "typ" and type, then optional "raddr"/"rport" and extension pairs.
struct CandidateAttribute {
  std::string foundation;
  std::uint16_t component = 0;
  std::string transport;  // as written ("UDP", "udp", "TCP", ...)
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay" or another token
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// Reads the attribute text with or without its leading "candidate:". Errors (kind kInvalidData)
// name the field that is wrong.
base::Result<CandidateAttribute> parse_candidate_attribute(std::string_view text);

// A received candidate as the stack takes it: its dictionary and its attribute, or no attribute
// when the "candidate" member is empty after "candidate:" (the end of the peer's candidates).
struct RemoteCandidate {
  IceCandidateInit init;
  std::optional<CandidateAttribute> attribute;
};
base::Result<std::optional<RemoteCandidate>> read_remote_candidate(std::string_view bytes);

}  // namespace vqz_common::webrtc

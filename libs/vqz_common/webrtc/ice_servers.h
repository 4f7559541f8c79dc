#pragma once

// The ICE server list of every peer connection, read from the option "ice-servers": a
// comma-separated list of "stun:", "stuns:", "turn:" and "turns:" URLs. Default ports are filled
// in, TURN servers without a user name and password are refused, and a built-in entry of four
// public STUN servers goes first whenever no STUN server is configured.
//
// Contract for hostile input: any option text gives a list (bad items are dropped, some with a
// warning naming them); nothing here fails.

#include <string>
#include <string_view>
#include <vector>

namespace vqz_common::webrtc {

struct IceServerEntry {
  // "scheme:host:port" each; four for the built-in entry.
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServerEntry&) const = default;
};

// The public STUN servers used when none is configured, in this order.
const IceServerEntry& builtin_stun_servers();

std::vector<IceServerEntry> parse_ice_servers(std::string_view option);

// Whether any entry is a TURN server (a URL beginning "turn:" or "turns:").
bool has_turn_server(const std::vector<IceServerEntry>& servers);

}  // namespace vqz_common::webrtc

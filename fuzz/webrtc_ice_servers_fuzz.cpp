// The option "ice-servers" as a user or a synced configuration sets it: parse_ice_servers never
// fails, every entry it keeps is "scheme:host:port", and a TURN entry has its credentials.
// Inputs run up to fuzz_webrtc_ice_servers.max_len (64 KiB, far beyond any real option).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/vqz_common/webrtc/ice_servers.h"

namespace webrtc = vqz_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto servers = webrtc::parse_ice_servers(input);
  if (servers.empty()) std::abort();  // a STUN server always stays
  for (const auto& entry : servers) {
    for (const auto& url : entry.urls) {
      const bool turn = url.starts_with("turn:") || url.starts_with("turns:");
      if (!turn && !url.starts_with("stun:") && !url.starts_with("stuns:")) std::abort();
      if (turn && (entry.username.empty() || entry.credential.empty())) std::abort();
    }
  }
  return 0;
}

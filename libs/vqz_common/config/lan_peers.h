#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/config_file.h"

namespace vqz_common::config {

// A peer that LAN discovery found.
struct DiscoveryPeer {
  std::string id;
  std::string username;
  std::string hostname;
  std::string platform;
  bool online = false;  // answered during the latest discovery
  std::map<std::string, std::string> ip_mac;
  bool operator==(const DiscoveryPeer&) const = default;
};

// The content of the LAN peers file (application name + "_lan_peers.toml").
struct LanPeerList {
  std::vector<DiscoveryPeer> peers;
  bool operator==(const LanPeerList&) const = default;

  static FileResult<LanPeerList> from_toml(std::string_view text);
  std::string to_toml() const;
};

// The stored list in file order; empty (and logged) after any failure, a missing file included.
// Read from the file every time.
std::vector<DiscoveryPeer> load_lan_peers();
// Writes the whole list as the new content of the file; a failure is logged.
void store_lan_peers(const std::vector<DiscoveryPeer>& peers);

}  // namespace vqz_common::config

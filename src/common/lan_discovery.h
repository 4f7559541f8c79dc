#pragma once

// LAN discovery's datagrams and the searching side: a controlling side broadcasts a
// PeerDiscovery "ping" in a RendezvousMessage datagram to UDP port 21119; every host that allows
// it answers the sender with a "pong" carrying its ID, user, host name, platform and hardware
// address. The search collects the answers into the LAN peer list. Also Wake-on-LAN: the magic
// packet for a discovered peer's hardware address.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/lan_peers.h"

namespace libquorvane::common {

inline constexpr std::uint16_t kLanDiscoveryPort = 21119;

// Who a host says it is in a pong.
struct LanIdentity {
  std::string id;
  std::string mac;
  std::string username;
  std::string hostname;
  std::string platform = "Linux";
  bool operator==(const LanIdentity&) const = default;
};

// What one datagram is. `dropped` holds the reason for bad input; a pong carries the answering
// host's identity.
enum class LanDatagramKind { kPing, kPong, kDropped };
struct LanDatagram {
  LanDatagramKind kind = LanDatagramKind::kDropped;
  std::string dropped;
  LanIdentity pong;
};
LanDatagram classify_lan_datagram(std::span<const std::uint8_t> datagram);

// The search's question, and the answer to it with `identity` (empty when the identity does not
// encode, e.g. a host name that is not UTF-8).
std::vector<std::uint8_t> lan_ping();
std::vector<std::uint8_t> lan_pong(const LanIdentity& identity);

// One answer a search received: who answered, from which address.
struct LanAnswer {
  std::string address;
  LanIdentity identity;
};

// Bounds of the stored list, which the network fills: peers kept, addresses kept per peer, and
// the longest ID, user, host name, platform or hardware address text an answer may carry.
inline constexpr std::size_t kMaxLanPeers = 1024;
inline constexpr std::size_t kMaxLanPeerAddresses = 8;
inline constexpr std::size_t kMaxLanText = 255;

// The stored list after a search: each answering ID's record updated (or added at the end) with
// its texts, its address → hardware address entry and `online` set; the others kept in order,
// `online` cleared. Answers without an ID, or with a text longer than kMaxLanText, are left out.
// A peer keeps at most kMaxLanPeerAddresses addresses (those of this search first); beyond
// kMaxLanPeers peers, the oldest that did not answer go first.
std::vector<vqz_common::config::DiscoveryPeer> merge_lan_answers(
    std::vector<vqz_common::config::DiscoveryPeer> stored, const std::vector<LanAnswer>& answers);

struct LanDiscoverSettings {
  // Where the ping goes; empty: 255.255.255.255 and every IPv4 interface's broadcast address,
  // port 21119.
  std::vector<boost::asio::ip::udp::endpoint> targets;
  // How long answers are collected after the ping went out.
  std::chrono::milliseconds wait{3000};
  // The most answers kept from one search.
  std::size_t max_answers = 1024;
};

// Sends the ping and collects the answers until the wait ends (blocking the calling thread),
// then stores the merged LAN peer list. Answers from the same address count once.
std::vector<LanAnswer> lan_search(const LanDiscoverSettings& settings);
void lan_discover(const LanDiscoverSettings& settings = {});

// A hardware address text of 17 characters whose third character separates six hexadecimal
// numbers of 0 to 255 (a leading "+" and leading zeros allowed); nothing otherwise.
std::optional<std::array<std::uint8_t, 6>> parse_wol_mac(std::string_view text);
// Six bytes 0xFF, then the address sixteen times: 102 bytes.
std::vector<std::uint8_t> wol_magic_packet(const std::array<std::uint8_t, 6>& mac);

// The IPv4 addresses of this machine's interfaces.
std::vector<boost::asio::ip::address_v4> local_ipv4_addresses();
// Wakes the discovered peer `id`: for each well-formed hardware address it has, the magic packet
// is broadcast to 255.255.255.255 port `port` from each of `from`. Nothing is sent for an ID
// that is not in `peers`.
void send_wol(std::string_view id, const std::vector<vqz_common::config::DiscoveryPeer>& peers,
              const std::vector<boost::asio::ip::address_v4>& from, std::uint16_t port = 9);

}  // namespace libquorvane::common

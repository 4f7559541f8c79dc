#pragma once

// Who may connect: the peer address as the connection sees it, and the address whitelist that
// admits or refuses it before its first message.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace libquorvane::server::connection {

// An IPv6 address whose first 80 bits are zero and whose next 16 bits are all zero or all one
// (::a.b.c.d, ::ffff:a.b.c.d) becomes the IPv4 address a.b.c.d with the same port; ::1 and
// every other address stay as they are.
boost::asio::ip::tcp::endpoint normalise_peer_addr(const boost::asio::ip::tcp::endpoint& addr);
boost::asio::ip::address normalise_peer_ip(const boost::asio::ip::address& ip);

// One address block of the whitelist: `prefix` leading bits of `bytes` (4 bytes for IPv4, all
// 16 for IPv6); the bits below the prefix are cleared.
struct AddressBlock {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefix = 0;

  bool operator==(const AddressBlock&) const = default;
};

// One whitelist piece as a block. IPv4 first: one to four decimal octets 0..255 without leading
// zeros, missing octets zero, then optionally "/" with a prefix 0..32 or a contiguous dotted
// netmask; without "/" the prefix is 8 bits per octet given, and with fewer than four octets
// an explicit prefix must be exactly that. Then IPv6 with an optional "/0".."/128". Anything
// else (also a piece with blanks around it) is no block.
std::optional<AddressBlock> parse_address_block(std::string_view piece);

// An IPv4 block never holds an IPv6 address, nor the other way round.
bool block_contains(const AddressBlock& block, const boost::asio::ip::address& ip);

// The option "whitelist" against a peer: split at every ",", empty pieces dropped (the others
// are not trimmed). No piece left admits everybody; otherwise the piece "0.0.0.0" or a block
// holding `ip` admits it.
bool whitelist_admits(std::string_view whitelist, const boost::asio::ip::address& ip);

}  // namespace libquorvane::server::connection

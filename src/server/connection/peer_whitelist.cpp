#include "src/server/connection/peer_whitelist.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace libquorvane::server::connection {
namespace {

namespace ip = boost::asio::ip;

// A decimal number of at most `max_digits` digits without a leading zero ("0" itself is one).
std::optional<unsigned> parse_decimal(std::string_view text, std::size_t max_digits,
                                      unsigned max_value) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max_value) return std::nullopt;
  return value;
}

// One to four dotted octets; `count` tells how many were given.
std::optional<std::array<std::uint8_t, 4>> parse_octets(std::string_view text, unsigned& count) {
  std::array<std::uint8_t, 4> octets{};
  count = 0;
  std::size_t start = 0;
  while (true) {
    if (count == 4) return std::nullopt;
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto value = parse_decimal(part, 3, 255);
    if (!value) return std::nullopt;
    octets[count++] = static_cast<std::uint8_t>(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return octets;
}

// The prefix length of a contiguous netmask.
std::optional<unsigned> netmask_prefix(const std::array<std::uint8_t, 4>& mask) {
  const std::uint32_t word = (std::uint32_t{mask[0]} << 24) | (std::uint32_t{mask[1]} << 16) |
                             (std::uint32_t{mask[2]} << 8) | std::uint32_t{mask[3]};
  const std::uint32_t inverted = ~word;
  // Contiguous: the inverted mask is a run of ones at the bottom (2^k - 1).
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  unsigned prefix = 0;
  for (std::uint32_t bit = 0x80000000u; bit != 0 && (word & bit) != 0; bit >>= 1) ++prefix;
  return prefix;
}

void clear_below_prefix(AddressBlock& block) {
  const unsigned total = block.v4 ? 32 : 128;
  for (unsigned bit = block.prefix; bit < total; ++bit)
    block.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}

std::optional<AddressBlock> parse_v4_block(std::string_view piece) {
  const std::size_t slash = piece.find('/');
  unsigned given = 0;
  auto octets = parse_octets(piece.substr(0, slash), given);
  if (!octets) return std::nullopt;
  AddressBlock block;
  block.v4 = true;
  std::memcpy(block.bytes.data(), octets->data(), 4);
  if (slash == std::string_view::npos) {
    block.prefix = 8 * given;
  } else {
    const std::string_view tail = piece.substr(slash + 1);
    std::optional<unsigned> prefix;
    if (tail.find('.') != std::string_view::npos) {
      unsigned mask_octets = 0;
      auto mask = parse_octets(tail, mask_octets);
      if (!mask || mask_octets != 4) return std::nullopt;
      prefix = netmask_prefix(*mask);
    } else {
      prefix = parse_decimal(tail, 2, 32);
    }
    if (!prefix) return std::nullopt;
    if (given < 4 && *prefix != 8 * given) return std::nullopt;
    block.prefix = *prefix;
  }
  clear_below_prefix(block);
  return block;
}

std::optional<AddressBlock> parse_v6_block(std::string_view piece) {
  const std::size_t slash = piece.find('/');
  // inet_pton wants a terminated text; an IPv6 address is never longer than this.
  const std::string_view address = piece.substr(0, slash);
  if (address.empty() || address.size() > 45) return std::nullopt;
  const std::string text(address);
  AddressBlock block;
  block.v4 = false;
  if (::inet_pton(AF_INET6, text.c_str(), block.bytes.data()) != 1) return std::nullopt;
  block.prefix = 128;
  if (slash != std::string_view::npos) {
    auto prefix = parse_decimal(piece.substr(slash + 1), 3, 128);
    if (!prefix) return std::nullopt;
    block.prefix = *prefix;
  }
  clear_below_prefix(block);
  return block;
}

}  // namespace

ip::address normalise_peer_ip(const ip::address& addr) {
  if (!addr.is_v6()) return addr;
  const auto bytes = addr.to_v6().to_bytes();
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return addr;
  const bool zeros = bytes[10] == 0 && bytes[11] == 0;
  const bool ones = bytes[10] == 0xff && bytes[11] == 0xff;
  if (!zeros && !ones) return addr;
  if (addr == ip::address(ip::address_v6::loopback())) return addr;
  return ip::address_v4(ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
}

ip::tcp::endpoint normalise_peer_addr(const ip::tcp::endpoint& addr) {
  return ip::tcp::endpoint(normalise_peer_ip(addr.address()), addr.port());
}

std::optional<AddressBlock> parse_address_block(std::string_view piece) {
  if (auto v4 = parse_v4_block(piece)) return v4;
  return parse_v6_block(piece);
}

bool block_contains(const AddressBlock& block, const ip::address& addr) {
  std::array<std::uint8_t, 16> bytes{};
  if (block.v4) {
    if (!addr.is_v4()) return false;
    const auto v4 = addr.to_v4().to_bytes();
    std::memcpy(bytes.data(), v4.data(), 4);
  } else {
    if (!addr.is_v6()) return false;
    bytes = addr.to_v6().to_bytes();
  }
  const unsigned full = block.prefix / 8;
  if (std::memcmp(bytes.data(), block.bytes.data(), full) != 0) return false;
  const unsigned rest = block.prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
  return (bytes[full] & mask) == (block.bytes[full] & mask);
}

bool whitelist_admits(std::string_view whitelist, const ip::address& addr) {
  bool any_piece = false;
  std::size_t start = 0;
  while (start <= whitelist.size()) {
    const std::size_t comma = whitelist.find(',', start);
    const std::string_view piece = whitelist.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      any_piece = true;
      if (piece == "0.0.0.0") return true;
      if (auto block = parse_address_block(piece); block && block_contains(*block, addr))
        return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return !any_piece;
}

}  // namespace libquorvane::server::connection

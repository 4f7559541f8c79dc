// The address whitelist is an option that other processes and the API server's settings can
// set: any text, against any peer address, gives an answer. The first 17 bytes choose the peer
// (a family byte, then 16 address bytes); the rest is the whitelist.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/server/connection/peer_whitelist.h"

namespace connection = libquorvane::server::connection;
namespace ip = boost::asio::ip;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

ip::address as_address(const connection::AddressBlock& block) {
  if (block.v4)
    return ip::address_v4(
        ip::address_v4::bytes_type{block.bytes[0], block.bytes[1], block.bytes[2], block.bytes[3]});
  return ip::address_v6(block.bytes);
}

// Every piece that parses is a block whose own address it holds, with nothing below the
// prefix, and that never holds an address of the other family.
void check_piece(std::string_view piece) {
  auto block = connection::parse_address_block(piece);
  if (!block) return;
  const unsigned total = block->v4 ? 32 : 128;
  check(block->prefix <= total);
  for (unsigned bit = block->prefix; bit < total; ++bit)
    check((block->bytes[bit / 8] & (0x80u >> (bit % 8))) == 0);
  for (unsigned i = block->v4 ? 4 : 16; i < 16; ++i) check(block->bytes[i] == 0);
  check(connection::block_contains(*block, as_address(*block)));
  const ip::address other =
      block->v4 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
  check(!connection::block_contains(*block, other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), data + 1, 16);
  ip::address peer = (data[0] & 1) ? ip::address(ip::address_v4(ip::address_v4::bytes_type{
                                         bytes[0], bytes[1], bytes[2], bytes[3]}))
                                   : ip::address(ip::address_v6(bytes));
  const ip::address normalised = connection::normalise_peer_ip(peer);
  check(connection::normalise_peer_ip(normalised) == normalised);
  peer = (data[0] & 2) ? normalised : peer;

  const std::string_view whitelist(reinterpret_cast<const char*>(data + 17), size - 17);
  const bool admitted = connection::whitelist_admits(whitelist, peer);
  // The answer agrees with the pieces taken one by one.
  bool any_piece = false, some_admits = false;
  std::size_t start = 0;
  while (start <= whitelist.size()) {
    const std::size_t comma = whitelist.find(',', start);
    const std::string_view piece = whitelist.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      any_piece = true;
      check_piece(piece);
      if (connection::whitelist_admits(piece, peer)) some_admits = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  check(admitted == (!any_piece || some_admits));
  // Adding the piece that admits everybody always admits.
  check(connection::whitelist_admits(std::string(whitelist) + ",0.0.0.0", peer));
  return 0;
}

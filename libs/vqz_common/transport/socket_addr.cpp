#include "libs/vqz_common/transport/socket_addr.h"

#include <chrono>

namespace vqz_common::transport {
namespace {

__extension__ typedef unsigned __int128 U128;

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

std::vector<std::uint8_t> ipv6_form(const address_v6& ip, std::uint16_t port) {
  auto bytes = ip.to_bytes();
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  return out;
}

// Low 32 bits of the wall clock in microseconds; a clock before 1970 salts with 0.
std::uint32_t salt(const base::Clock& clock) {
  auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(micros));
}

std::vector<std::uint8_t> ipv4_form(const address_v4& ip4, std::uint16_t port, std::uint32_t tm) {
  auto octets = ip4.to_bytes();
  // The first octet is the low byte.
  std::uint32_t ip =
      static_cast<std::uint32_t>(octets[0]) | (static_cast<std::uint32_t>(octets[1]) << 8) |
      (static_cast<std::uint32_t>(octets[2]) << 16) | (static_cast<std::uint32_t>(octets[3]) << 24);
  std::uint64_t sum = static_cast<std::uint64_t>(ip) + tm;
  U128 n = (static_cast<U128>(sum) << 49) | (static_cast<U128>(tm) << 17) |
           static_cast<U128>((tm & 0xffffu) + port);
  std::size_t len;
  if (sum > 0x7fffffff) {
    len = 11;
  } else if (sum > 0x7fffff) {
    len = 10;
  } else if (sum > 0x7fff) {
    len = 9;
  } else if (sum > 0x7f) {
    len = 8;
  } else if (sum > 0) {
    len = 7;
  } else if (n >= 0x10000) {
    len = 3;
  } else if (n > 0xff) {
    len = 2;
  } else if (n > 0) {
    len = 1;
  } else {
    len = 0;
  }
  std::vector<std::uint8_t> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

}  // namespace

std::vector<std::uint8_t> mangle_socket_addr(const tcp::endpoint& addr, const base::Clock& clock) {
  std::uint16_t port = addr.port();
  address_v4 ip4;
  if (addr.address().is_v6()) {
    address_v6 ip6 = addr.address().to_v6();
    if (ip6.is_loopback()) return ipv6_form(ip6, port);
    auto b = ip6.to_bytes();
    bool head_zero = true;
    for (int i = 0; i < 10; ++i) head_zero = head_zero && b[i] == 0;
    bool sixth_ok = (b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff);
    if (!head_zero || !sixth_ok) return ipv6_form(ip6, port);
    ip4 = address_v4(address_v4::bytes_type{b[12], b[13], b[14], b[15]});
  } else {
    ip4 = addr.address().to_v4();
  }
  return ipv4_form(ip4, port, salt(clock));
}

tcp::endpoint unmangle_socket_addr(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 18) {
    address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = bytes[i];
    auto port = static_cast<std::uint16_t>(bytes[16] | (bytes[17] << 8));
    return tcp::endpoint(address_v6(b), port);
  }
  if (bytes.size() > 16) return tcp::endpoint(address_v6(), 0);
  U128 n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) n |= static_cast<U128>(bytes[i]) << (8 * i);
  auto tm = static_cast<std::uint32_t>(n >> 17);
  auto ip = static_cast<std::uint32_t>(static_cast<std::uint32_t>(n >> 49) - tm);
  auto port =
      static_cast<std::uint16_t>(static_cast<std::uint16_t>(n) - static_cast<std::uint16_t>(tm));
  address_v4::bytes_type octets{static_cast<unsigned char>(ip), static_cast<unsigned char>(ip >> 8),
                                static_cast<unsigned char>(ip >> 16),
                                static_cast<unsigned char>(ip >> 24)};
  return tcp::endpoint(address_v4(octets), port);
}

}  // namespace vqz_common::transport

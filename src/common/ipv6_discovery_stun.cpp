#include "src/common/ipv6_discovery_stun.h"

#include <cstring>

namespace libquorvane::common {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::size_t kHeader = 20;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// An address attribute's value; `mask` is the XOR key (zeros for the plain form).
std::optional<boost::asio::ip::udp::endpoint> read_address(std::span<const std::uint8_t> value,
                                                           const std::uint8_t (&mask)[16]) {
  if (value.size() < 4) return std::nullopt;
  const std::uint16_t port =
      static_cast<std::uint16_t>(get16(value.data() + 2) ^ ((mask[0] << 8) | mask[1]));
  if (value[1] == 1 && value.size() == 8) {
    boost::asio::ip::address_v4::bytes_type bytes;
    for (int i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ mask[i];
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(bytes), port);
  }
  if (value[1] == 2 && value.size() == 20) {
    boost::asio::ip::address_v6::bytes_type bytes;
    for (int i = 0; i < 16; ++i) bytes[i] = value[4 + i] ^ mask[i];
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes), port);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& transaction,
                                               std::string_view software) {
  std::vector<std::uint8_t> out;
  const std::size_t padded = (software.size() + 3) / 4 * 4;
  put16(out, kBindingRequest);
  put16(out, static_cast<std::uint16_t>(software.empty() ? 0 : 4 + padded));
  put32(out, kMagicCookie);
  out.insert(out.end(), transaction.begin(), transaction.end());
  if (!software.empty()) {
    put16(out, kSoftware);
    put16(out, static_cast<std::uint16_t>(software.size()));
    out.insert(out.end(), software.begin(), software.end());
    out.resize(out.size() + (padded - software.size()), 0);
  }
  return out;
}

std::optional<boost::asio::ip::udp::endpoint> parse_stun_binding_response(
    std::span<const std::uint8_t> message, const StunTransactionId& transaction) {
  if (message.size() < kHeader || get16(message.data()) != kBindingSuccess) return std::nullopt;
  const std::size_t length = get16(message.data() + 2);
  if (length % 4 != 0 || kHeader + length > message.size()) return std::nullopt;
  std::uint8_t mask[16] = {kMagicCookie >> 24, (kMagicCookie >> 16) & 0xff,
                           (kMagicCookie >> 8) & 0xff, kMagicCookie & 0xff};
  if (std::memcmp(message.data() + 4, mask, 4) != 0 ||
      std::memcmp(message.data() + 8, transaction.data(), transaction.size()) != 0) {
    return std::nullopt;
  }
  std::memcpy(mask + 4, transaction.data(), transaction.size());
  static constexpr std::uint8_t kNoMask[16] = {};

  std::optional<boost::asio::ip::udp::endpoint> plain;
  std::size_t at = kHeader;
  const std::size_t end = kHeader + length;
  while (at + 4 <= end) {
    const std::uint16_t type = get16(message.data() + at);
    const std::size_t size = get16(message.data() + at + 2);
    if (at + 4 + size > end) return std::nullopt;
    auto value = message.subspan(at + 4, size);
    if (type == kXorMappedAddress) {
      if (auto address = read_address(value, mask)) return address;
    } else if (type == kMappedAddress && !plain) {
      plain = read_address(value, kNoMask);
    }
    at += 4 + (size + 3) / 4 * 4;
  }
  return plain;
}

}  // namespace libquorvane::common

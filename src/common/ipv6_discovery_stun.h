#pragma once

// The two STUN messages the IPv6 discovery needs (RFC 5389): a Binding request and the mapped
// address of a Binding success response.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace libquorvane::common {

using StunTransactionId = std::array<std::uint8_t, 12>;

// A Binding request carrying a SOFTWARE attribute.
std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& transaction,
                                               std::string_view software);

// The address of a Binding success response to `transaction` (XOR-MAPPED-ADDRESS, else
// MAPPED-ADDRESS); nothing for anything else, malformed input included.
std::optional<boost::asio::ip::udp::endpoint> parse_stun_binding_response(
    std::span<const std::uint8_t> message, const StunTransactionId& transaction);

}  // namespace libquorvane::common

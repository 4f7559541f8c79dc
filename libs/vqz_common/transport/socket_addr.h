#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/clock.h"

namespace vqz_common::transport {

// Packs a socket address into the short byte form that rendezvous messages carry. IPv4 (also
// when given as an IPv4-mapped or -compatible IPv6 address) is salted with the wall clock, so the
// same address packs differently from one moment to the next; other IPv6 addresses and ::1 take
// the plain 18-byte form (address, then the port little-endian). Flow information and scope are
// not carried.
std::vector<std::uint8_t> mangle_socket_addr(const boost::asio::ip::tcp::endpoint& addr,
                                             const base::Clock& clock = base::system_clock());

// The inverse of mangle_socket_addr. Never fails: 18 bytes are IPv6, up to 16 bytes are the salted
// IPv4 form (the empty string is 0.0.0.0:0), any other length gives [::]:0.
boost::asio::ip::tcp::endpoint unmangle_socket_addr(std::span<const std::uint8_t> bytes);

}  // namespace vqz_common::transport

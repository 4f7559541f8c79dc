#pragma once

// A TCP connection to a proxy, made the way every proxy path makes it: bound to the local
// address, address reuse asked for, connect bounded by the time-out, no Nagle delay.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "libs/base/result.h"

namespace vqz_common::transport {

// The unspecified address of the proxy address's family, port 0.
boost::asio::ip::tcp::endpoint unspecified_bind_for(const boost::asio::ip::tcp::endpoint& proxy);

boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect_proxy_socket(
    boost::asio::ip::tcp::endpoint local_bind, boost::asio::ip::tcp::endpoint proxy_addr,
    std::uint64_t timeout_ms);

}  // namespace vqz_common::transport

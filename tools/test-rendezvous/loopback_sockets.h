#pragma once

// The sockets of test-rendezvous's services on 127.0.0.1 (or ::1), each at a port the system
// picks and announces.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace test_rendezvous {

// `acceptor` opened, bound and listening (with `backlog`) on 127.0.0.1; the error is `failure`
// followed by the system's reason.
inline base::Result<void> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, int backlog,
                                             std::string_view failure) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return base::make_error(std::string(failure) + ec.message());
  return {};
}

// `socket` opened and bound on `address`; false when either failed.
inline bool open_udp(boost::asio::ip::udp::socket& socket,
                     const boost::asio::ip::address& address) {
  using boost::asio::ip::udp;
  boost::system::error_code ec;
  socket.open(address.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(address, 0), ec);
  return !ec;
}

}  // namespace test_rendezvous

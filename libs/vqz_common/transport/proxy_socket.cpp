#include "libs/vqz_common/transport/proxy_socket.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/vqz_common/transport/framed_stream.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint unspecified_bind_for(const tcp::endpoint& proxy) {
  if (proxy.address().is_v6()) return tcp::endpoint(asio::ip::address_v6::any(), 0);
  return tcp::endpoint(asio::ip::address_v4::any(), 0);
}

asio::awaitable<base::Result<tcp::socket>> connect_proxy_socket(tcp::endpoint local_bind,
                                                                tcp::endpoint proxy_addr,
                                                                std::uint64_t timeout_ms) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(local_bind.protocol(), ec);
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);
  int one = 1;
  // Failures to share the address are harmless: the bind below reports what matters.
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  socket.bind(local_bind, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return base::make_error(ec.message(), base::ErrorKind::kIo);
  }
  auto connect = [](tcp::socket& s, tcp::endpoint to) -> asio::awaitable<base::Result<void>> {
    auto [err] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (err) co_return base::make_error(err.message(), base::ErrorKind::kIo);
    co_return base::Result<void>{};
  };
  auto connected =
      co_await transport::timeout_future<void>(timeout_ms, connect(socket, proxy_addr));
  if (!connected) co_return std::unexpected(connected.error());
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace vqz_common::transport

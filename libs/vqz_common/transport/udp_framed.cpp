#include "libs/vqz_common/transport/udp_framed.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/socket_connection.h"

namespace vqz_common::transport {

namespace {

constexpr const char* kLogTarget = "vqz_common::udp";

base::Error system_error(int err) { return base::Error(std::strerror(err), base::ErrorKind::kIo); }

base::Error asio_error(const boost::system::error_code& ec) {
  return base::Error(ec.message(), base::ErrorKind::kIo);
}

int set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace

base::Result<FramedSocket> FramedSocket::bind(const asio::any_io_executor& executor,
                                              const asio::ip::udp::endpoint& local, bool reuse,
                                              std::uint32_t receive_buffer_size) {
  const int family = local.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EINVAL) {
    fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(system_error(err));
    }
  }
  if (fd < 0) return std::unexpected(system_error(errno));
  auto fail = [fd](int err) -> base::Result<FramedSocket> {
    ::close(fd);
    return std::unexpected(system_error(err));
  };
  if (reuse) {
    if (int err = set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1)) return fail(err);
    if (int err = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail(err);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  if (receive_buffer_size != 0) {
    if (int err = set_int_option(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(receive_buffer_size)))
      return fail(err);
  }
  if (log::enabled(log::Level::kDebug, kLogTarget)) {
    int size = 0;
    socklen_t len = sizeof size;
    const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0;
    const std::string shown =
        ok ? fmt::format("Ok({})", size) : fmt::format("Err({})", std::strerror(errno));
    LOG_DEBUG(kLogTarget, "Receive buf size of udp {}: {}",
              transport::endpoint_text(local.address(), local.port()), shown);
  }
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) return fail(errno);
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(local.protocol(), fd, ec);
  if (ec) return fail(ec.value());
  return FramedSocket(std::move(socket));
}

asio::awaitable<base::Result<FramedSocket>> FramedSocket::bind(std::string_view local, bool reuse,
                                                               std::uint32_t receive_buffer_size) {
  auto executor = co_await asio::this_coro::executor;
  auto addresses = co_await transport::resolve_udp(local);
  if (!addresses || addresses->empty()) {
    co_return base::make_error("could not resolve to any address", base::ErrorKind::kIo);
  }
  co_return bind(executor, addresses->front(), reuse, receive_buffer_size);
}

asio::ip::udp::endpoint FramedSocket::local_endpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

asio::awaitable<base::Result<void>> FramedSocket::send_to(std::span<const std::uint8_t> bytes,
                                                          const asio::ip::udp::endpoint& target) {
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()), target,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(asio_error(ec));
  if (n != bytes.size()) {
    co_return base::make_error("failed to write entire datagram to socket", base::ErrorKind::kIo);
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<Datagram>> FramedSocket::next() {
  input_.resize(kReceiveBufferSize);
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(input_), from,
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(asio_error(ec));
  Payload payload(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  co_return Datagram{std::move(payload), from};
}

asio::awaitable<base::Result<void>> udp_send_to_first(FramedSocket& socket,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::string_view target) {
  auto addresses = co_await transport::resolve_udp(target);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->empty()) {
    co_return base::make_error("no addresses to send data to", base::ErrorKind::kIo);
  }
  co_return co_await socket.send_to(bytes, addresses->front());
}

}  // namespace vqz_common::transport

#include "libs/vqz_common/transport/socket_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "libs/base/address_text.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/transport/proxy_connector.h"
#include "libs/vqz_common/transport/websocket_stream.h"
#include "libs/vqz_common/transport/websocket_url.h"

namespace vqz_common::transport {

namespace {

base::Error asio_error(const boost::system::error_code& ec) {
  return base::Error(ec.message(), base::ErrorKind::kIo);
}

template <class Protocol>
asio::awaitable<base::Result<std::vector<typename Protocol::endpoint>>> resolve_with(
    std::string_view target) {
  auto parts = split_target_host_port(target);
  if (!parts) co_return base::make_error("invalid socket address", base::ErrorKind::kInvalidData);
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(parts->first, parts->second,
                                                       asio::ip::resolver_base::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(asio_error(ec));
  std::vector<typename Protocol::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

// A non-blocking, close-on-exec socket with address reuse (failures to set it are ignored),
// bound to `local` or the unspecified address of the target's family.
base::Result<tcp::socket> bound_socket(const asio::any_io_executor& executor,
                                       const tcp::endpoint& target,
                                       const std::optional<tcp::endpoint>& local) {
  const tcp::endpoint bind_to =
      local ? *local : tcp::endpoint(target.address().is_v6() ? tcp::v6() : tcp::v4(), 0);
  const int family = bind_to.address().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::make_error(std::strerror(errno), base::ErrorKind::kIo);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (::bind(fd, bind_to.data(), static_cast<socklen_t>(bind_to.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return base::make_error(std::strerror(err), base::ErrorKind::kIo);
  }
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(bind_to.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(asio_error(ec));
  }
  return socket;
}

asio::awaitable<base::Result<void>> async_connect(tcp::socket& socket, tcp::endpoint target) {
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(asio_error(ec));
  co_return base::Result<void>();
}

asio::awaitable<base::Result<FramedStream>> connect_addresses(std::vector<tcp::endpoint> addresses,
                                                              std::optional<tcp::endpoint> local,
                                                              std::uint64_t timeout_ms) {
  auto executor = co_await asio::this_coro::executor;
  base::Error last("could not resolve to any address", base::ErrorKind::kIo);
  for (const auto& address : addresses) {
    auto socket = bound_socket(executor, address, local);
    if (!socket) {
      last = socket.error();
      continue;
    }
    auto connected =
        co_await transport::timeout_future(timeout_ms, async_connect(*socket, address));
    if (!connected) {
      last = connected.error();
      continue;
    }
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    const auto local_addr = socket->local_endpoint(ec);
    if (ec) {
      last = asio_error(ec);
      continue;
    }
    co_return transport::make_tcp_framed_stream(transport::AnyStream(std::move(*socket)),
                                                local_addr);
  }
  co_return std::unexpected(last);
}

bool is_ipv4_target(std::string_view target) {
  auto parts = split_target_host_port(target);
  if (!parts) return false;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(parts->first, ec);
  return !ec && address.is_v4();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_target_host_port(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(target.substr(colon + 1)));
}

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

asio::awaitable<base::Result<std::vector<tcp::endpoint>>> resolve_tcp(std::string_view target) {
  return resolve_with<tcp>(target);
}

asio::awaitable<base::Result<std::vector<asio::ip::udp::endpoint>>> resolve_udp(
    std::string_view target) {
  return resolve_with<asio::ip::udp>(target);
}

Connector::Connector(ConnectTransports transports)
    : transports_(std::move(transports)),
      own_tls_memory_(transports_.tls_memory ? nullptr : std::make_shared<TlsMemory>()),
      tls_memory_(transports_.tls_memory ? transports_.tls_memory : own_tls_memory_.get()) {}

asio::awaitable<base::Result<std::vector<tcp::endpoint>>> Connector::resolve(
    std::string_view target) const {
  if (transports_.resolve) co_return co_await transports_.resolve(target);
  co_return co_await resolve_tcp(target);
}

asio::awaitable<base::Result<FramedStream>> Connector::connect_tcp(std::string target,
                                                                   std::uint64_t timeout_ms) const {
  co_return co_await connect_tcp_local(std::move(target), std::nullopt, timeout_ms);
}

asio::awaitable<base::Result<FramedStream>> Connector::connect_tcp_local(
    std::string target, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) const {
  const ConnectTransports& t = transports_;
  if (target.size() > 8 && target.starts_with("webrtc://")) {
    if (!t.webrtc) co_return base::make_error("WebRTC transport is not available");
    co_return co_await t.webrtc(std::move(target), timeout_ms);
  }
  const std::string url = t.websocket_url ? t.websocket_url(target) : websocket_url(target);
  if (url.starts_with("ws://") || (url.size() > 5 && url.starts_with("wss://"))) {
    if (t.open_websocket) co_return co_await t.open_websocket(url, local, timeout_ms);
    co_return co_await open_websocket(url, local, timeout_ms, *tls_memory_);
  }
  // With a proxy configured every connection goes through it; a failing proxy is the
  // connection's failure, never a reason to go direct.
  if (auto socks = config::get_socks()) {
    co_return co_await proxy_connect(ConnectTarget(target), local, *socks, timeout_ms,
                                     *tls_memory_);
  }
  if (local && local->address().is_v6() && is_ipv4_target(target)) {
    auto parts = split_target_host_port(target);
    auto v4 = asio::ip::make_address(parts->first);
    const auto port = base::port_number_text(parts->second);
    if (!port) co_return base::make_error("invalid port number", base::ErrorKind::kInvalidData);
    auto v6 = co_await ipv6_for_ipv4(tcp::endpoint(v4, *port));
    if (!v6) co_return std::unexpected(v6.error());
    std::vector<tcp::endpoint> addresses(1, *v6);
    co_return co_await connect_addresses(std::move(addresses), local, timeout_ms);
  }
  co_return co_await tcp_connect_direct(std::move(target), local, timeout_ms);
}

asio::awaitable<base::Result<FramedStream>> Connector::tcp_connect_direct(
    std::string target, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) const {
  auto addresses = co_await resolve(target);
  if (!addresses) co_return std::unexpected(addresses.error());
  co_return co_await connect_addresses(std::move(*addresses), local, timeout_ms);
}

asio::awaitable<base::Result<FramedStream>> Connector::tcp_connect_direct(
    tcp::endpoint target, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) const {
  std::vector<tcp::endpoint> addresses(1, target);
  co_return co_await connect_addresses(std::move(addresses), local, timeout_ms);
}

asio::awaitable<base::Result<tcp::endpoint>> Connector::ipv6_for_ipv4(tcp::endpoint v4) const {
  const std::string& domain = transports_.ipv6_wildcard_domain;
  const std::string failure = "Failed to get ipv6 from " + domain;
  if (domain.empty()) co_return base::make_error(failure);
  const std::string name =
      v4.address().to_string() + "." + domain + ":" + std::to_string(v4.port());
  auto addresses = co_await resolve(name);
  if (addresses) {
    for (const auto& a : *addresses) {
      if (a.address().is_v6()) co_return tcp::endpoint(a.address(), v4.port());
    }
  }
  co_return base::make_error(failure);
}

asio::awaitable<base::Result<tcp::endpoint>> Connector::lookup_first_address(
    std::string target) const {
  auto addresses = co_await resolve(target);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->empty()) co_return base::make_error("Failed to look up host for " + target);
  co_return addresses->front();
}

asio::awaitable<base::Result<tcp::endpoint>> Connector::probe_target_address(
    std::string target) const {
  // The connector comes in as a parameter: a coroutine lambda's captures live in the lambda,
  // not in the frame that may outlast it.
  auto probe = [](const Connector* self,
                  std::string t) -> asio::awaitable<base::Result<tcp::endpoint>> {
    auto addresses = co_await self->resolve(t);
    if (!addresses) co_return std::unexpected(addresses.error());
    base::Error last("could not resolve to any address", base::ErrorKind::kIo);
    for (const auto& address : *addresses) {
      tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        last = asio_error(ec);
        continue;
      }
      auto peer = socket.remote_endpoint(ec);
      socket.close(ec);
      co_return peer;
    }
    co_return std::unexpected(last);
  };
  auto answered = co_await transport::timeout_future(1000, probe(this, target));
  if (answered) co_return answered;
  co_return co_await lookup_first_address(std::move(target));
}

}  // namespace vqz_common::transport

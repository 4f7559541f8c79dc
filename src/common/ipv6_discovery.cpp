#include "src/common/ipv6_discovery.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/ipv6_discovery_stun.h"

namespace libquorvane::common {

namespace {

constexpr std::string_view kTarget = "libquorvane::common";

std::string endpoint_text(const udp::endpoint& e) {
  return vqz_common::transport::endpoint_text(e.address(), e.port());
}

struct RouteProbe {
  // False when the machine has no IPv6 route at all: no STUN server can then be reached either.
  bool routed = true;
  // The source address the routing table picks, when it is a public one.
  std::optional<asio::ip::address_v6> address;
};

RouteProbe local_route_probe(const Ipv6DiscoverySettings& settings) {
  boost::system::error_code ec;
  asio::io_context io;
  udp::socket socket(io);
  udp::endpoint local;
  auto split = vqz_common::transport::split_target_host_port(settings.route_probe_address);
  if (!split) {
    ec = asio::error::invalid_argument;
  } else {
    auto address = asio::ip::make_address(split->first, ec);
    unsigned long port = 0;
    if (!ec) port = std::stoul(split->second.empty() ? "0" : split->second);
    if (!ec) socket.open(udp::v6(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (!ec) socket.connect(udp::endpoint(address, static_cast<std::uint16_t>(port)), ec);
    if (!ec) local = socket.local_endpoint(ec);
  }
  // No route, or no IPv6 address to send from.
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
      ec == asio::error::address_family_not_supported ||
      ec == boost::system::errc::address_not_available) {
    // A machine without IPv6 is a setting, not a fault: one line, and no STUN race that could
    // only fail.
    LOG_INFO(kTarget, "Failed to bind IPv6 socket: {}", ec.message());
    return RouteProbe{false, std::nullopt};
  }
  if (ec) {
    LOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", ec.message());
    return RouteProbe{};
  }
  if (local.address().is_v6() && is_global_unicast_ipv6(local.address())) {
    LOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", local.address().to_string());
    return RouteProbe{true, local.address().to_v6()};
  }
  return RouteProbe{};
}

// Queries raced by a parallel group fail by throwing, so the group can tell a failure.
asio::awaitable<std::pair<udp::endpoint, std::string>> query_or_throw(
    std::string server, Ipv6DiscoverySettings settings) {
  auto result = co_await stun_ipv6_query(std::move(server), std::move(settings));
  if (!result) throw std::runtime_error(result.error().message());
  co_return std::move(*result);
}

}  // namespace

std::optional<asio::ip::address_v6> PublicIpv6::address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

void PublicIpv6::store(const asio::ip::address_v6& address) {
  std::lock_guard lock(mutex_);
  address_ = address;
}

bool is_global_unicast_ipv6(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  return (bytes[0] & 0xE0) == 0x20 && !v6.is_unspecified() && !v6.is_loopback() &&
         !v6.is_multicast();
}

std::vector<std::string> ipv6_stun_servers(const Ipv6DiscoverySettings& settings) {
  std::vector<std::string> servers{settings.stun_server};
  for (const auto& url : settings.stun_urls) {
    if (url.starts_with("stun:")) servers.push_back(url.substr(5));
  }
  return servers;
}

Ipv6DiscoveryTask::Ipv6DiscoveryTask(asio::any_io_executor executor) : event_(executor) {
  event_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> Ipv6DiscoveryTask::wait() {
  while (!finished_) {
    boost::system::error_code ec;
    co_await event_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Ipv6DiscoveryTask::finish() {
  finished_ = true;
  event_.cancel();
}

asio::awaitable<std::shared_ptr<Ipv6DiscoveryTask>> PublicIpv6::refresh(
    Ipv6DiscoverySettings settings) {
  {
    std::lock_guard lock(mutex_);
    const auto now = settings.clock->now();
    // Taken before the work, so callers within the same minute return at once.
    if (last_check_ && now - *last_check_ < settings.refresh_interval) co_return nullptr;
    last_check_ = now;
  }
  const RouteProbe probe = local_route_probe(settings);
  if (probe.address) store(*probe.address);
  auto executor = co_await asio::this_coro::executor;
  auto task = std::make_shared<Ipv6DiscoveryTask>(executor);
  if (!probe.routed) {
    task->finish();
    co_return task;
  }
  asio::co_spawn(
      executor,
      [](PublicIpv6& self, std::shared_ptr<Ipv6DiscoveryTask> task,
         Ipv6DiscoverySettings settings) -> asio::awaitable<void> {
        co_await self.stun_discovery(std::move(settings));
        task->finish();
      }(*this, task, settings),
      asio::detached);
  co_return task;
}

asio::awaitable<std::shared_ptr<Ipv6DiscoveryTask>> PublicIpv6::refresh() {
  return refresh(Ipv6DiscoverySettings{});
}

asio::awaitable<void> PublicIpv6::stun_discovery(Ipv6DiscoverySettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, query_or_throw("", settings), asio::deferred));
  std::vector<Op> queries;
  for (const auto& server : ipv6_stun_servers(settings)) {
    queries.push_back(asio::co_spawn(executor, query_or_throw(server, settings), asio::deferred));
  }
  asio::steady_timer timer(executor);
  timer.expires_after(settings.race_timeout);
  auto outcome =
      co_await (asio::experimental::make_parallel_group(std::move(queries))
                    .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    LOG_WARN(kTarget, "No STUN server answered for IPv6 within {}ms",
             settings.race_timeout.count());
    co_return;
  }
  auto& [order, errors, values] = std::get<0>(outcome);
  std::string last_error = "no STUN server";
  for (std::size_t index : order) {
    if (!errors[index]) {
      auto [address, server] = values[index];
      store(address.address().to_v6());
      address.port(0);
      LOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", server,
                address.address().to_string());
      co_return;
    }
    try {
      std::rethrow_exception(errors[index]);
    } catch (const std::exception& e) {
      last_error = e.what();
    } catch (...) {
      last_error = "unknown error";
    }
  }
  LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", last_error);
}

asio::awaitable<base::Result<std::pair<udp::endpoint, std::string>>> stun_ipv6_query(
    std::string server) {
  return stun_ipv6_query(std::move(server), Ipv6DiscoverySettings{});
}

asio::awaitable<base::Result<std::pair<udp::endpoint, std::string>>> stun_ipv6_query(
    std::string server, Ipv6DiscoverySettings settings) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return base::make_error(ec.message());

  auto resolved = co_await vqz_common::transport::resolve_udp(server);
  std::optional<udp::endpoint> target;
  if (resolved) {
    for (const auto& e : *resolved) {
      if (e.address().is_v6() && !e.address().to_v6().is_v4_mapped()) {
        target = e;
        break;
      }
    }
  }
  if (!target) co_return base::make_error("Failed to resolve STUN ipv6 server address: " + server);

  StunTransactionId transaction;
  randombytes_buf(transaction.data(), transaction.size());
  const auto request = stun_binding_request(transaction, settings.stun_software);
  const auto give_up = std::chrono::steady_clock::now() + settings.query_timeout;
  std::array<std::uint8_t, 1500> buffer;
  while (std::chrono::steady_clock::now() < give_up) {
    socket.send_to(asio::buffer(request), *target, 0, ec);
    const auto resend = std::min(give_up, std::chrono::steady_clock::now() + settings.query_resend);
    // Every datagram until the next resend; anything that is not our answer is dropped.
    while (std::chrono::steady_clock::now() < resend) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(resend - std::chrono::steady_clock::now());
      udp::endpoint from;
      auto got = co_await vqz_common::runtime::timeout_future(
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, left.count())),
          socket.async_receive_from(asio::buffer(buffer), from,
                                    asio::as_tuple(asio::use_awaitable)));
      if (!got) break;
      const auto [recv_ec, n] = *got;
      if (recv_ec || from != *target) continue;
      auto mapped =
          parse_stun_binding_response(std::span<const std::uint8_t>(buffer.data(), n), transaction);
      if (!mapped) continue;
      if (!mapped->address().is_v6() || mapped->address().to_v6().is_v4_mapped()) {
        co_return base::make_error("STUN server returned non-IPv6 address: " +
                                   endpoint_text(*mapped));
      }
      co_return std::make_pair(*mapped, server);
    }
  }
  co_return base::make_error("STUN request to " + server + " timed out");
}

asio::awaitable<std::optional<std::pair<std::shared_ptr<udp::socket>, std::vector<std::uint8_t>>>>
PublicIpv6::create_udp_socket() {
  auto address = this->address();
  if (!address) co_return std::nullopt;
  auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket->open(udp::v6(), ec);
  if (!ec) socket->bind(udp::endpoint(*address, 0), ec);
  if (ec) {
    LOG_WARN(kTarget, "Failed to create UDP socket for IPv6: {}", ec.message());
    co_return std::nullopt;
  }
  auto local = socket->local_endpoint(ec);
  if (ec) co_return std::nullopt;
  auto mangled = vqz_common::transport::mangle_socket_addr(
      asio::ip::tcp::endpoint(local.address(), local.port()));
  co_return std::make_pair(std::move(socket), std::move(mangled));
}

void PublicIpv6::probe_blocking(Ipv6DiscoverySettings settings) {
  auto probed = vqz_common::runtime::block_on(
      [](PublicIpv6& self, Ipv6DiscoverySettings settings) -> asio::awaitable<void> {
        if (auto task = co_await self.refresh(std::move(settings))) co_await task->wait();
      }(*this, std::move(settings)));
  if (!probed) LOG_DEBUG(kTarget, "IPv6 UDP probe failed: {}", probed.error().message());
}

}  // namespace libquorvane::common

#include "src/rendezvous_mediator/direct_access.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/common/startup/startup_helpers.h"

namespace libquorvane::rendezvous_mediator {
namespace {

constexpr const char* kTarget = "libquorvane::rendezvous_mediator";
using boost::system::error_code;

asio::awaitable<void> pause(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

base::Result<tcp::acceptor> open_acceptor(const asio::any_io_executor& executor,
                                          const std::optional<asio::ip::address>& bind_address,
                                          std::uint16_t port) {
  error_code ec;
  auto try_open = [&](const asio::ip::address& address, bool dual) -> std::optional<tcp::acceptor> {
    tcp::acceptor acceptor(executor);
    tcp::endpoint local(address, port);
    if (acceptor.open(local.protocol(), ec)) return std::nullopt;
    if (dual) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(local, ec)) return std::nullopt;
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return std::nullopt;
    return acceptor;
  };
  if (bind_address) {
    if (auto acceptor = try_open(*bind_address, false)) return std::move(*acceptor);
    return base::make_error(ec.message());
  }
  // Both families on one socket; a host without IPv6 gets the IPv4 wildcard.
  if (auto acceptor = try_open(asio::ip::address_v6::any(), true)) return std::move(*acceptor);
  if (auto acceptor = try_open(asio::ip::address_v4::any(), false)) return std::move(*acceptor);
  return base::make_error(ec.message());
}

asio::awaitable<void> listen(DirectAccessSettings settings, asio::any_io_executor work_executor) {
  const auto executor = co_await asio::this_coro::executor;
  if (!settings.hand_over) {
    LOG_ERROR(kTarget, "Direct access listener started without a hand-over");
    co_return;
  }
  vqz_common::runtime::RateLimitGate accept_gate(std::chrono::seconds(60));
  vqz_common::runtime::RateLimitGate bind_gate(std::chrono::seconds(60));
  std::optional<tcp::acceptor> acceptor;
  std::optional<std::uint16_t> current;
  for (;;) {
    if (settings.stop && settings.stop->load()) break;
    const auto wanted = settings.wanted_port ? settings.wanted_port() : direct_access_port();
    if (wanted != current || (wanted && !acceptor)) {
      if (acceptor) {
        LOG_INFO(kTarget, "Direct access listener on port {} closed", *current);
        acceptor.reset();
      }
      current = wanted;
      if (wanted) {
        auto opened = open_acceptor(executor, settings.bind_address, *wanted);
        if (opened) {
          acceptor = std::move(*opened);
          error_code ec;
          const auto local = acceptor->local_endpoint(ec);
          LOG_INFO(kTarget, "Direct access listening on port {}", local.port());
          if (settings.listening) settings.listening(local);
        } else if (auto [gate_open, repeats] = interval_elapsed(bind_gate); gate_open) {
          LOG_ERROR(kTarget, "Failed to listen for direct access on port {}: {}", *wanted,
                    opened.error().message());
        }
      }
    }
    if (!acceptor) {
      co_await pause(settings.poll_ms);
      continue;
    }
    // The accepted connection is kept outside the race: an accept that had taken it and then
    // lost the race to the poll due in the same turn would drop it (the peer would see its
    // connection closed).
    std::optional<tcp::socket> accepted;
    error_code ec;
    auto accept = [&]() -> asio::awaitable<void> {
      auto [accept_ec, socket] =
          co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      ec = accept_ec;
      if (!accept_ec) accepted.emplace(std::move(socket));
    };
    (void)co_await vqz_common::runtime::timeout_future(settings.poll_ms, accept());
    // Neither taken nor failed: time to look at the options again.
    if (!accepted && (!ec || ec == asio::error::operation_aborted)) continue;
    if (!accepted) {
      // Out of descriptors and the like: say so once in a while and do not spin.
      if (auto [gate_open, repeats] = interval_elapsed(accept_gate); gate_open) {
        LOG_WARN(kTarget, "Direct access accept failed ({} times): {}", repeats, ec.message());
      }
      co_await pause(100);
      continue;
    }
    tcp::socket socket = std::move(*accepted);
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const auto local = socket.local_endpoint(peer_ec);
    if (peer_ec) continue;  // gone before we looked
    socket.set_option(tcp::no_delay(true), peer_ec);
    LOG_INFO(kTarget, "Direct access connection from {}", peer.address().to_string());
    auto stream = vqz_common::transport::make_tcp_framed_stream(
        vqz_common::transport::AnyStream(std::move(socket)), local);
    asio::co_spawn(
        work_executor,
        [hand_over = settings.hand_over, stream = std::move(stream),
         peer]() mutable -> asio::awaitable<void> {
          auto done = co_await hand_over(std::move(stream), peer);
          if (!done) {
            LOG_WARN(kTarget, "Direct access connection from {} ended: {}",
                     peer.address().to_string(), done.error().message());
          }
        },
        asio::detached);
  }
}

}  // namespace

std::optional<std::uint16_t> direct_access_port_from(std::string_view direct_server,
                                                     bool tcp_listen_disabled,
                                                     std::string_view port_text) {
  if (direct_server != "Y" || tcp_listen_disabled) return std::nullopt;
  unsigned port = 0;
  const auto* end = port_text.data() + port_text.size();
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  if (ec != std::errc{} || ptr != end || port == 0 || port > 65535) return kDirectAccessPort;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> direct_access_port() {
  return direct_access_port_from(vqz_common::config::get_option("direct-server"),
                                 common::custom_client_setting_is_yes("disable-tcp-listen"),
                                 vqz_common::config::get_option("direct-access-port"));
}

asio::awaitable<void> direct_access_listener(DirectAccessSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  // The acceptor and its poll timer race each other: keep both on one strand.
  co_await asio::co_spawn(asio::make_strand(executor), listen(std::move(settings), executor),
                          asio::use_awaitable);
}

}  // namespace libquorvane::rendezvous_mediator

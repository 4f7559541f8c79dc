#include "src/client/server_choice.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/first_success_race.h"
#include "src/client/nat_test.h"
#include "src/common/default_port.h"
#include "src/common/ipv6_discovery.h"
#include "src/ipc/ipc_requests.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::client {
namespace {

constexpr const char* kTarget = "libquorvane::client";

// "host:port", "[v6]:port" or a bare host (the default port then) as host and port texts.
std::pair<std::string, std::string> host_and_port(const std::string& server) {
  const std::string full = common::with_default_port(server, vqz_common::config::kRendezvousPort);
  const auto colon = full.rfind(':');
  std::string host = full.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, colon == std::string::npos ? std::string() : full.substr(colon + 1)};
}

// Runs A and B at once: the first connected result wins and the other is cancelled (a result
// that comes after the winner is closed); when both fail, the error of the later.
asio::awaitable<base::Result<ConnectResult>> race_two_runs(ConnectRequest with,
                                                           ConnectRequest plain,
                                                           SharedLoginConfig lc, ConnectEnv env) {
  std::vector<RaceLeg<ConnectResult>> legs;
  for (auto* request : {&with, &plain}) {
    legs.push_back([request = std::move(*request), lc,
                    env]() mutable -> asio::awaitable<base::Result<ConnectResult>> {
      co_return co_await client_connect(std::move(request), std::move(lc), std::move(env));
    });
  }
  std::function<void(ConnectResult&)> close_late = [](ConnectResult& late) { late.stream.close(); };
  auto raced = co_await race_first_success<ConnectResult>(std::move(legs), std::move(close_late));
  if (!raced) co_return std::move(raced);
  // The loser may have recorded its own mark first.
  const bool direct = raced->direct;
  lc->write([direct](SessionLoginConfig& c) { c.direct = direct; });
  co_return std::move(raced);
}

}  // namespace

bool ConfiguredConnectServers::incoming_only() { return platform::linux::is_incoming_only(); }

asio::awaitable<std::optional<std::string>> ConfiguredConnectServers::configured_servers() {
  auto value = co_await ipc::get_config_async("rendezvous_server", 1000);
  if (!value || !*value) co_return std::nullopt;
  co_return **value;
}

std::string ConfiguredConnectServers::rendezvous_server() {
  return vqz_common::config::get_rendezvous_server();
}

std::vector<std::string> ConfiguredConnectServers::rendezvous_servers() {
  return vqz_common::config::get_rendezvous_servers();
}

// The NAT test runs against the ID server's UDP address and stops when the punch is released.
asio::awaitable<std::optional<UdpPunch>> HostPunchSockets::udp_punch(std::string server) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  boost::system::error_code error;
  socket->open(asio::ip::udp::v4(), error);
  if (!error) socket->bind({asio::ip::address_v4::any(), 0}, error);
  if (error) {
    LOG_DEBUG(kTarget, "no UDP punch socket: {}", error.message());
    co_return std::nullopt;
  }
  const auto [host, port] = host_and_port(server);
  asio::ip::udp::resolver resolver(executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(
      asio::ip::udp::v4(), host, port, asio::as_tuple(asio::use_awaitable));
  if (resolve_error || results.empty()) {
    LOG_DEBUG(kTarget, "no UDP address of {} for the NAT test", server);
    co_return std::nullopt;
  }
  auto channel = vqz_common::runtime::make_unbounded_channel<std::monostate>(executor);
  UdpPunch punch{socket, std::make_shared<NatTestPort>(),
                 std::make_shared<StopSender>(std::move(channel.sender))};
  asio::co_spawn(executor,
                 client_udp_nat_test(results.begin()->endpoint(), socket, punch.port,
                                     std::move(channel.receiver)),
                 asio::detached);
  co_return punch;
}

asio::awaitable<std::optional<Ipv6Punch>> HostPunchSockets::ipv6_punch() {
  (void)co_await public_ipv6_.refresh();
  auto made = co_await public_ipv6_.create_udp_socket();
  if (!made) co_return std::nullopt;
  co_return Ipv6Punch{std::move(made->first), std::move(made->second)};
}

bool lists_turn_server(std::string_view ice_servers) {
  std::size_t at = 0;
  while (at < ice_servers.size()) {
    const auto begin = ice_servers.find_first_not_of(", \t\r\n\"'[]", at);
    if (begin == std::string_view::npos) break;
    auto end = ice_servers.find_first_of(", \t\r\n\"'[]", begin);
    if (end == std::string_view::npos) end = ice_servers.size();
    const std::string_view entry = ice_servers.substr(begin, end - begin);
    if (entry.starts_with("turn:") || entry.starts_with("turns:")) return true;
    at = end;
  }
  return false;
}

bool webrtc_offer_wanted(bool enabled, bool has_proxy, bool turn_only,
                         std::string_view ice_servers) {
  return enabled && !has_proxy && (!turn_only || lists_turn_server(ice_servers));
}

ServerChoice choose_servers(std::optional<std::string> configured_value,
                            std::string fallback_server, std::vector<std::string> fallback_list) {
  ServerChoice choice;
  std::vector<std::string> list;
  if (configured_value) {
    std::string_view rest = *configured_value;
    std::vector<std::string> entries;
    for (;;) {
      const auto comma = rest.find(',');
      entries.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    choice.server = std::move(entries.front());
    list.assign(std::make_move_iterator(entries.begin() + 1),
                std::make_move_iterator(entries.end()));
  } else {
    choice.server = std::move(fallback_server);
    list = std::move(fallback_list);
  }
  for (auto& entry : list) {
    entry = common::with_default_port(entry, vqz_common::config::kRendezvousPort);
  }
  if (std::find(list.begin(), list.end(), choice.server) != list.end()) {
    std::erase(list, choice.server);
    choice.contained = true;
  } else if (!list.empty()) {
    choice.server = std::move(list.back());
    list.pop_back();
  }
  choice.others = std::move(list);
  return choice;
}

bool is_connectable_id(std::string_view id) {
  if (id.empty()) return false;
  if (std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return vqz_common::config::is_valid_custom_id(id);
}

asio::awaitable<base::Result<ConnectResult>> client_pick_rendezvous_transport(
    SharedLoginConfig lc, ConnectRequest request, ServerChoiceEnv env) {
  if (!lc) lc = std::make_shared<LoginConfigCell>();
  if (env.servers->incoming_only()) co_return base::make_error(kIncomingOnly);
  const bool other_server =
      lc->read([](const SessionLoginConfig& c) { return c.other_server.has_value(); });
  if (other_server || !is_connectable_id(request.peer_id)) {
    co_return base::make_error(kOnlyIdsOnThisServer);
  }
  auto configured = co_await env.servers->configured_servers();
  std::optional<std::string> value;
  std::string fallback;
  std::vector<std::string> fallback_list;
  if (configured) {
    value = std::move(configured);
  } else {
    fallback = env.servers->rendezvous_server();
    fallback_list = env.servers->rendezvous_servers();
  }
  ServerChoice choice =
      choose_servers(std::move(value), std::move(fallback), std::move(fallback_list));
  LOG_DEBUG(kTarget, "rendezvous server {} (configured: {}), {} other(s)", choice.server,
            choice.contained, choice.others.size());
  request.server = std::move(choice.server);
  request.other_servers = std::move(choice.others);

  // The WebRTC offer; a failed set-up leaves the connect without WebRTC.
  const ConnectEnv& connect_env = env.connect;
  const bool turn_only = lc->read([](const SessionLoginConfig& c) { return c.webrtc_turn_only; });
  if (!request.webrtc && env.webrtc &&
      webrtc_offer_wanted(connect_env.options->normalized_option("enable-webrtc") != "N",
                          connect_env.options->has_proxy(), turn_only,
                          connect_env.options->option("ice-servers"))) {
    auto offer =
        co_await env.webrtc->setup(std::chrono::milliseconds(kWebRtcSetupTimeoutMs), turn_only);
    if (offer) {
      request.webrtc = std::make_shared<WebRtcState>(WebRtcState{env.webrtc, std::move(*offer)});
    } else {
      LOG_WARN(kTarget, "WebRTC set-up failed, connecting without WebRTC: {}",
               offer.error().message());
    }
  }
  // The punch sockets, never while the relay is forced.
  const bool relay_only = get_relay_only(*lc);
  if (!relay_only && env.punches) {
    if (!request.udp && connect_env.options->normalized_option("enable-udp-punch") != "N") {
      request.udp = co_await env.punches->udp_punch(request.server);
    }
    if (!request.ipv6 && connect_env.options->normalized_option("enable-ipv6-punch") != "N") {
      request.ipv6 = co_await env.punches->ipv6_punch();
    }
  }
  if (relay_only || !(request.udp || request.webrtc) || !is_tcp_punch_enabled(connect_env)) {
    co_return co_await client_connect(std::move(request), std::move(lc), std::move(env.connect));
  }
  // Two runs: one with the prepared transports, one plain (which leaves the server test to the
  // first).
  ConnectRequest plain = request;
  plain.udp.reset();
  plain.ipv6.reset();
  plain.webrtc.reset();
  plain.on_request_ready = nullptr;
  plain.suppress_server_test = true;
  co_return co_await race_two_runs(std::move(request), std::move(plain), std::move(lc),
                                   std::move(env.connect));
}

}  // namespace libquorvane::client

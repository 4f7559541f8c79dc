#include "src/client/server_choice.h"

#include <algorithm>
#include <utility>

#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/default_port.h"
#include "src/ipc/ipc_requests.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::client {
namespace {

constexpr const char* kTarget = "libquorvane::client";

asio::awaitable<std::optional<std::string>> configured_from_server() {
  auto value = co_await ipc::get_config_async("rendezvous_server", 1000);
  if (!value || !*value) co_return std::nullopt;
  co_return **value;
}

ServerChoiceEnv completed(ServerChoiceEnv env) {
  if (!env.incoming_only) env.incoming_only = [] { return platform::linux::is_incoming_only(); };
  if (!env.configured_servers) env.configured_servers = configured_from_server;
  if (!env.rendezvous_server) {
    env.rendezvous_server = [] { return vqz_common::config::get_rendezvous_server(); };
  }
  if (!env.rendezvous_servers) {
    env.rendezvous_servers = [] { return vqz_common::config::get_rendezvous_servers(); };
  }
  if (!env.webrtc) env.webrtc = ports::program_webrtc();
  return env;
}

}  // namespace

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
    SharedLoginConfig lc, ConnectRequest request, ServerChoiceEnv given_env) {
  ServerChoiceEnv env = completed(std::move(given_env));
  if (!lc) lc = std::make_shared<LoginConfigCell>();
  if (env.incoming_only()) co_return base::make_error(kIncomingOnly);
  const bool other_server =
      lc->read([](const SessionLoginConfig& c) { return c.other_server.has_value(); });
  if (other_server || !is_connectable_id(request.peer_id)) {
    co_return base::make_error(kOnlyIdsOnThisServer);
  }
  auto configured = co_await env.configured_servers();
  std::optional<std::string> value;
  std::string fallback;
  std::vector<std::string> fallback_list;
  if (configured) {
    value = std::move(configured);
  } else {
    fallback = env.rendezvous_server();
    fallback_list = env.rendezvous_servers();
  }
  ServerChoice choice =
      choose_servers(std::move(value), std::move(fallback), std::move(fallback_list));
  LOG_DEBUG(kTarget, "rendezvous server {} (configured: {}), {} other(s)", choice.server,
            choice.contained, choice.others.size());
  request.server = std::move(choice.server);
  request.other_servers = std::move(choice.others);

  // The WebRTC offer; a failed set-up leaves the connect without WebRTC.
  const ConnectEnv connect_env = ConnectEnv::completed(env.connect);
  const bool turn_only = lc->read([](const SessionLoginConfig& c) { return c.webrtc_turn_only; });
  if (!request.webrtc &&
      webrtc_offer_wanted(connect_env.normalized_option("enable-webrtc") != "N",
                          connect_env.has_proxy(), turn_only, connect_env.option("ice-servers"))) {
    auto offer =
        co_await env.webrtc->setup(std::chrono::milliseconds(kWebRtcSetupTimeoutMs), turn_only);
    if (offer) {
      request.webrtc = std::make_shared<WebRtcState>(WebRtcState{env.webrtc, std::move(*offer)});
    } else {
      LOG_WARN(kTarget, "WebRTC set-up failed, connecting without WebRTC: {}",
               offer.error().message());
    }
  }
  co_return co_await client_connect(std::move(request), std::move(lc), std::move(env.connect));
}

}  // namespace libquorvane::client

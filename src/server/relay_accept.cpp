#include "src/server/relay_accept.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "libs/base/build_info.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/websocket_url.h"
#include "src/common/rendezvous_link.h"
#include "src/server/address_text.h"
#include "src/server/peer_accept.h"
#include "src/server/server.h"

namespace libquorvane::server {
namespace {

namespace transport = vqz_common::transport;
using transport::FramedStream;

constexpr const char* kTarget = "libquorvane::server";
constexpr const char* kMediatorTarget = "libquorvane::rendezvous_mediator";

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The relay half: steps that fail here are recorded, not returned.
asio::awaitable<base::Result<void>> relay_and_accept(RelayRequest& request,
                                                     const RendezvousServerInfo& rendezvous,
                                                     const asio::ip::tcp::endpoint& peer,
                                                     std::shared_ptr<Server> server,
                                                     const transport::Connector& connector,
                                                     RelayState& state) {
  std::string target = with_default_port(builtin_relay_endpoint(), kDefaultRelayPort);
  bool ipv4 = rendezvous.address_is_ipv4;
  if (!ipv4 && vqz_common::config::get_socks()) {
    const std::string url = transport::websocket_url(target);
    ipv4 = url.starts_with("ws://") || url.starts_with("wss://");
  }
  target = ipv4_to_wildcard_dns(target, ipv4);

  auto relay = co_await connector.connect_tcp(target, kRelayConnectTimeoutMs);
  if (!relay) co_return std::unexpected(relay.error());

  vqz::RendezvousMessage pairing;
  auto& ask = pairing.mut_request_relay();
  ask.uuid = request.uuid;
  ask.licence_key = co_await common::get_rendezvous_server_key(true);
  auto sent = co_await transport::timeout_future<void>(
      kRelayConnectTimeoutMs, relay->send(base::proto::rendezvous_message_write_to_bytes(pairing)));
  if (!sent) co_return std::unexpected(sent.error());

  state.set_server_state_text("");
  co_return co_await accept_peer_connection(
      std::move(request.control_permissions), std::move(request.controlled_context),
      std::move(*relay), peer, std::move(server), request.secure);
}

}  // namespace

void RelayState::set_server_state_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::string RelayState::server_state_text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

asio::awaitable<base::Result<void>> accept_relay_connection(RelayRequest request,
                                                            RendezvousServerInfo rendezvous,
                                                            std::shared_ptr<Server> server,
                                                            const transport::Connector& connect,
                                                            RelayState& state) {
  const asio::ip::tcp::endpoint peer = transport::unmangle_socket_addr(request.socket_addr);
  const std::string peer_text = endpoint_text(peer);
  LOG_INFO(kMediatorTarget,
           "create_relay requested from {}, relay_server: {}, uuid: {}, secure: {}", peer_text,
           request.relay_server, request.uuid, request.secure);

  // The link to the ID server stays open until the relayed connection ends.
  auto link = co_await connect.connect_tcp(rendezvous.host, kRelayConnectTimeoutMs);
  if (!link) co_return std::unexpected(link.error());
  // An ID server's frames are small: a larger one is refused at its header, also the offer that
  // comes before the server has proved itself.
  common::limit_rendezvous_frames(*link);

  std::string answer = std::move(request.webrtc_answer);
  if (!answer.empty()) {
    const std::string key = co_await common::get_rendezvous_server_key(true);
    if (vqz_common::config::get_option("allow-websocket") != "Y") {
      // The answer names our WebRTC endpoint and its fingerprint: it goes out sealed or not at
      // all.
      if (!server || !server->stream_threads) co_return base::make_error(kNoStreamThreadsError);
      auto secured = co_await common::rendezvous_key_exchange_client(*link, key, true,
                                                                     *server->stream_threads);
      if (!secured || !*secured) {
        const std::string why = secured ? common::kNoKeyExchangeError : secured.error().message();
        LOG_WARN(kTarget, "relaying without the WebRTC answer, it cannot be encrypted: {}", why);
        link->close();
        link = co_await connect.connect_tcp(rendezvous.host, kRelayConnectTimeoutMs);
        if (!link) co_return std::unexpected(link.error());
        common::limit_rendezvous_frames(*link);
        answer.clear();
      }
    }
  }

  vqz::RendezvousMessage response_message;
  auto& response = response_message.mut_relay_response();
  response.socket_addr = base::proto::Bytes(std::span<const std::uint8_t>(request.socket_addr));
  response.version = base::kVersion;
  response.webrtc_sdp_answer = std::move(answer);
  if (request.initiate) {
    response.uuid = request.uuid;
    response.relay_server = request.relay_server;
    response.set_id(vqz_common::config::get_id());
  }
  auto sent = co_await transport::timeout_future<void>(
      kRelayConnectTimeoutMs,
      link->send(base::proto::rendezvous_message_write_to_bytes(response_message)));
  if (!sent) co_return std::unexpected(sent.error());

  const std::string uuid = request.uuid;
  auto relayed =
      co_await relay_and_accept(request, rendezvous, peer, std::move(server), connect, state);
  if (!relayed) {
    state.set_server_state_text(relayed.error().message());
    LOG_ERROR(kTarget, "Failed to create relay connection for {} with uuid {}: {}", peer_text, uuid,
              relayed.error().message());
  }
  co_return base::Result<void>{};
}

}  // namespace libquorvane::server

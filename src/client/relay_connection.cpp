#include "src/client/relay_connection.h"

#include <utility>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/websocket_url.h"
#include "src/common/default_port.h"
#include "src/common/startup/relay_settings.h"

namespace libquorvane::client {
namespace {

constexpr const char* kTarget = "libquorvane::client";

}  // namespace

base::Error naming_server(const base::Error& error, const std::string& server) {
  if (error.message().find(server) != std::string::npos) return error;
  return error.context(server + ": ");
}

std::string relay_target(const ConnectEnv& env, bool keep_address) {
  const std::string target = common::with_default_port(env.relay(), common::kDefaultRelayPort);
  bool keep = keep_address;
  if (!keep && env.options->has_proxy()) {
    const std::string url = vqz_common::transport::websocket_url(target);
    keep = url.starts_with("ws://") || url.starts_with("wss://");
  }
  return common::relay_host_for_ipv4(target, keep);
}

asio::awaitable<base::Result<FramedStream>> open_relay_connection(bool keep_address,
                                                                  const ConnectEnv& env) {
  const std::string target = relay_target(env, keep_address);
  auto stream = co_await env.connect().connect_tcp(target, kRelayConnectTimeoutMs);
  if (!stream) {
    // The relay dialled is the build's whatever ID server is set (a test gives its own): named,
    // so that a user of a custom ID server sees which relay failed.
    co_return std::unexpected(
        naming_server(stream.error(), target).context("Failed to connect to relay server: "));
  }
  co_return std::move(*stream);
}

asio::awaitable<base::Result<FramedStream>> create_relay_connection(
    std::string uuid, std::string proposed_relay, std::string id, std::string key,
    bool keep_address, vqz::ConnType conn_type, const ConnectEnv& env) {
  (void)proposed_relay;
  auto stream = co_await open_relay_connection(keep_address, env);
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await join_relay(std::move(*stream), relay_target(env, keep_address),
                                std::move(uuid), std::move(id), std::move(key), conn_type);
}

asio::awaitable<base::Result<FramedStream>> join_relay(FramedStream stream, std::string target,
                                                       std::string uuid, std::string id,
                                                       std::string key, vqz::ConnType conn_type) {
  LOG_INFO(kTarget, "Create relay connection to {}, uuid: {}", target, uuid);
  vqz::RendezvousMessage msg;
  auto& relay = msg.mut_request_relay();
  relay.id = std::move(id);
  relay.uuid = std::move(uuid);
  relay.licence_key = std::move(key);
  relay.conn_type = conn_type;
  relay.secure = false;
  auto sent = co_await send_rendezvous(stream, msg);
  if (!sent) {
    stream.close();
    co_return std::unexpected(sent.error());
  }
  co_return std::move(stream);
}

}  // namespace libquorvane::client

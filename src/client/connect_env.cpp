#include "src/client/connect_env.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/websocket_url.h"
#include "src/client/key_exchange_client.h"
#include "src/common/nat_test_probe.h"
#include "src/common/rendezvous_link.h"
#include "src/common/startup/relay_settings.h"
#include "src/ipc/ipc_requests.h"

namespace libquorvane::client {
namespace {

constexpr const char* kTarget = "libquorvane::client";

asio::awaitable<base::Result<std::vector<std::uint8_t>>> peer_handshake(
    std::string peer_id, std::vector<std::uint8_t> signed_identity, std::string licence_key,
    FramedStream& stream) {
  auto secured = co_await key_exchange_client(peer_id, signed_identity, licence_key, stream);
  if (!secured) co_return std::unexpected(secured.error());
  co_return std::move(secured->peer_public_key);
}

void* ask_server_test(void*) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io, vqz_common::transport::timeout_future<void>(1000, ipc::request_rendezvous_test()),
      asio::use_future);
  io.run();
  try {
    (void)done.get();
  } catch (...) {
  }
  return nullptr;
}

// Detached, on a 2 MiB stack: the attempt never waits for the local server.
void test_servers_in_background() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attr, ask_server_test, nullptr) != 0) {
    LOG_DEBUG(kTarget, "cannot start the thread that asks for a server test");
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

ConnectEnv ConnectEnv::program() {
  ConnectEnv env;
  env.clock = &base::system_clock();
  env.next_reply = [](FramedStream& stream, std::uint64_t ms) {
    return common::next_non_key_exchange_message(stream, ms);
  };
  env.connector = &vqz_common::transport::builtin_connector();
  env.secure_rendezvous = [](FramedStream& stream, const std::string& key) {
    return common::rendezvous_key_exchange_client(stream, key, true);
  };
  env.handshake = peer_handshake;
  env.nat_type = [] { return ipc::get_nat_type_async(100); };
  env.notify_server_test = test_servers_in_background;
  env.option = [](std::string_view key) { return vqz_common::config::get_option(key); };
  env.normalized_option = [](std::string_view key) {
    return vqz_common::config::get_option_normalized(key);
  };
  env.local_option = [](std::string_view key) { return vqz_common::config::get_local_option(key); };
  env.has_proxy = [] { return vqz_common::config::get_socks().has_value(); };
  env.relay_server = std::string(common::builtin_relay_server());
  return env;
}

ConnectEnv ConnectEnv::completed(ConnectEnv env) {
  ConnectEnv base = program();
  if (!env.clock) env.clock = base.clock;
  if (!env.next_reply) env.next_reply = std::move(base.next_reply);
  if (!env.connector) env.connector = base.connector;
  if (!env.secure_rendezvous) env.secure_rendezvous = std::move(base.secure_rendezvous);
  if (!env.handshake) env.handshake = std::move(base.handshake);
  if (!env.nat_type) env.nat_type = std::move(base.nat_type);
  if (!env.notify_server_test) env.notify_server_test = std::move(base.notify_server_test);
  if (!env.option) env.option = std::move(base.option);
  if (!env.normalized_option) env.normalized_option = std::move(base.normalized_option);
  if (!env.local_option) env.local_option = std::move(base.local_option);
  if (!env.has_proxy) env.has_proxy = std::move(base.has_proxy);
  if (env.relay_server.empty()) env.relay_server = std::move(base.relay_server);
  return env;
}

const vqz_common::transport::Connector& ConnectEnv::connect() const {
  return connector ? *connector : vqz_common::transport::builtin_connector();
}

std::uint64_t elapsed_ms(const base::Clock& clock, std::chrono::steady_clock::time_point from) {
  const auto now = clock.now();
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

asio::awaitable<base::Result<void>> send_rendezvous(FramedStream& stream,
                                                    const vqz::RendezvousMessage& msg) {
  co_return co_await vqz_common::transport::timeout_future<void>(
      common::kRendezvousTimeoutMs,
      stream.send(base::proto::rendezvous_message_write_to_bytes(msg)));
}

asio::awaitable<base::Result<void>> secure_link_for_request(
    const ConnectEnv& env, FramedStream& stream, std::string_view target,
    const std::string& licence_key, const std::string& token, const std::string& switch_code) {
  if (token.empty() && switch_code.empty()) co_return base::Result<void>{};
  if (env.option("allow-websocket") == "Y") {
    // No exchange runs over WebSocket; only TLS keeps the token out of sight then.
    if (vqz_common::transport::websocket_url(target).starts_with("wss://")) {
      co_return base::Result<void>{};
    }
    LOG_WARN(kTarget, "refusing to send the token over {}: {}", target,
             common::kNoKeyExchangeError);
    co_return base::make_error(common::kNoKeyExchangeError);
  }
  auto secured = co_await env.secure_rendezvous(stream, licence_key);
  if (!secured) co_return std::unexpected(secured.error());
  if (!*secured) co_return base::make_error(common::kNoKeyExchangeError);
  co_return base::Result<void>{};
}

}  // namespace libquorvane::client

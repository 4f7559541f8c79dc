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

asio::awaitable<std::optional<vqz::RendezvousMessage>> KeyExchangeSecurity::next_reply(
    FramedStream& stream, std::uint64_t timeout_ms) {
  co_return co_await common::next_non_key_exchange_message(stream, timeout_ms);
}

asio::awaitable<base::Result<bool>> KeyExchangeSecurity::secure_rendezvous(FramedStream& stream,
                                                                           const std::string& key) {
  co_return co_await common::rendezvous_key_exchange_client(stream, key, true, threads_);
}

asio::awaitable<base::Result<std::vector<std::uint8_t>>> KeyExchangeSecurity::handshake(
    std::string peer_id, std::vector<std::uint8_t> signed_identity, std::string licence_key,
    FramedStream& stream) {
  auto secured =
      co_await key_exchange_client(peer_id, signed_identity, licence_key, stream, threads_);
  if (!secured) co_return std::unexpected(secured.error());
  co_return std::move(secured->peer_public_key);
}

asio::awaitable<std::int32_t> IpcLocalServer::nat_type() {
  co_return co_await ipc::get_nat_type_async(100);
}

void IpcLocalServer::test_servers() { test_servers_in_background(); }

std::string ConfiguredConnectOptions::option(std::string_view key) {
  return vqz_common::config::get_option(key);
}

std::string ConfiguredConnectOptions::normalized_option(std::string_view key) {
  return vqz_common::config::get_option_normalized(key);
}

std::string ConfiguredConnectOptions::local_option(std::string_view key) {
  return vqz_common::config::get_local_option(key);
}

bool ConfiguredConnectOptions::has_proxy() { return vqz_common::config::get_socks().has_value(); }

const vqz_common::transport::Connector& ConnectEnv::connect() const { return *connector; }

std::string ConnectEnv::relay() const {
  return relay_server.empty() ? std::string(common::builtin_relay_server()) : relay_server;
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
  if (env.options->option("allow-websocket") == "Y") {
    // No exchange runs over WebSocket; only TLS keeps the token out of sight then.
    if (vqz_common::transport::websocket_url(target).starts_with("wss://")) {
      co_return base::Result<void>{};
    }
    LOG_WARN(kTarget, "refusing to send the token over {}: {}", target,
             common::kNoKeyExchangeError);
    co_return base::make_error(common::kNoKeyExchangeError);
  }
  auto secured = co_await env.security->secure_rendezvous(stream, licence_key);
  if (!secured) co_return std::unexpected(secured.error());
  if (!*secured) co_return base::make_error(common::kNoKeyExchangeError);
  co_return base::Result<void>{};
}

}  // namespace libquorvane::client

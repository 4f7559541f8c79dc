#include "src/common/nat_test_probe.h"

#include <thread>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/startup/startup_helpers.h"
#include "src/ipc/ipc_requests.h"

namespace libquorvane::common {

namespace {

constexpr std::string_view kTarget = "libquorvane::common";

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.6f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

asio::awaitable<std::optional<vqz::RendezvousMessage>> next_non_key_exchange_message(
    FramedStream& stream, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t ms = timeout_ms.value_or(kRendezvousTimeoutMs);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto frame = co_await stream.recv_timeout(ms);
    if (!frame || !*frame) co_return std::nullopt;
    auto msg = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(**frame));
    if (!msg) co_return std::nullopt;
    if (!msg->has_key_exchange()) co_return std::move(*msg);
  }
  co_return std::nullopt;
}

asio::awaitable<base::Result<bool>> test_nat(const vqz_common::transport::Connector& connector,
                                             std::uint64_t timeout_ms) {
  LOG_INFO(kTarget, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string server1 = vqz_common::config::get_rendezvous_server();
  const std::string server2 = shift_address_port(server1, -1);

  vqz::RendezvousMessage request;
  request.mut_test_nat_request().serial = vqz_common::config::get_serial();
  auto bytes = base::proto::rendezvous_message_write_to_bytes(request);
  if (!bytes) co_return std::unexpected(bytes.error());

  std::optional<asio::ip::tcp::endpoint> local;
  std::int32_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string& server = i == 0 ? server1 : server2;
    auto stream =
        co_await connector.connect_tcp_local(server, i == 0 ? std::nullopt : local, timeout_ms);
    if (!stream) co_return std::unexpected(stream.error());
    // The server's answer is small: a larger frame is refused at its header, not buffered.
    limit_rendezvous_frames(*stream);
    if (i == 0) {
      local = stream->local_addr();
      vqz_common::config::set_option("local-ip-addr", local->address().to_string());
    }
    if (auto sent = co_await stream->send(std::span<const std::uint8_t>(*bytes)); !sent) {
      co_return std::unexpected(sent.error());
    }
    auto reply = co_await next_non_key_exchange_message(*stream, timeout_ms);
    if (!reply) break;
    if (reply->has_test_nat_response()) {
      // The configuration update it may carry is not applied here.
      const std::int32_t port = reply->test_nat_response().port;
      LOG_DEBUG(kTarget, "Got nat response from {}: port={}", server, port);
      ports[i] = port;
    }
    stream->close();
  }

  if (ports[0] > 0 && ports[1] > 0) {
    const vqz::NatType type =
        ports[0] == ports[1] ? vqz::NatType::ASYMMETRIC : vqz::NatType::SYMMETRIC;
    vqz_common::config::set_nat_type(static_cast<std::int32_t>(type));
    LOG_INFO(kTarget, "Tested nat type: {} in {}", vqz::enum_name(type),
             seconds_text(std::chrono::steady_clock::now() - start));
    co_return true;
  }
  co_return false;
}

std::chrono::seconds next_nat_test_pause(std::chrono::seconds previous) {
  return std::min(previous * 2 + std::chrono::seconds(1), std::chrono::seconds(300));
}

void NatTestRunner::test_nat_blocking(NatTestThreadHooks hooks) {
  if (running_.exchange(true)) return;
  if (hooks.refresh_socks_ws) {
    hooks.refresh_socks_ws();
  } else {
    // Only the adoption matters: afterwards the local settings hold the server's values.
    (void)vqz_common::runtime::block_on(ipc::get_socks_ws_async());
  }
  if (vqz_common::config::get_socks() || vqz_common::config::get_option("allow-websocket") == "Y") {
    vqz_common::config::set_nat_type(static_cast<std::int32_t>(vqz::NatType::SYMMETRIC));
    running_ = false;
    return;
  }
  std::chrono::seconds pause{0};
  for (;;) {
    base::Result<bool> result =
        hooks.run_test ? hooks.run_test()
                       : vqz_common::runtime::block_on(test_nat(connector_, kRendezvousTimeoutMs));
    if (!result) {
      LOG_ERROR(kTarget, "test nat: {}", result.error().message());
    } else if (*result) {
      break;
    }
    if (vqz_common::config::get_nat_type() != 0) break;
    pause = next_nat_test_pause(pause);
    if (hooks.sleep) {
      hooks.sleep(pause);
    } else {
      // sleep_for resumes after a signal for the rest of the time.
      std::this_thread::sleep_for(pause);
    }
  }
  running_ = false;
}

}  // namespace libquorvane::common

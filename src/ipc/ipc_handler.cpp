#include "src/ipc/ipc_handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "libs/base/platform/process_role.h"
#include "libs/base/platform/user_database.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/config/trusted_devices.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/option_change.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_endpoint.h"

namespace libquorvane::ipc {

namespace cfg = vqz_common::config;

namespace {

constexpr const char* kTarget = "libquorvane::ipc";

// UTF-8 check for paths put into SystemInfo; an invalid one is sent as "".
std::string utf8_or_empty(const std::string& text) { return is_utf8(text) ? text : std::string(); }

// Runs `follow_up` when the handling of a request ends, however it ends (also when the
// connection task is dropped half-way through a reply).
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> follow_up) : follow_up_(std::move(follow_up)) {}
  ~ScopeGuard() {
    if (follow_up_) follow_up_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::function<void()> follow_up_;
};

// The restart targets of the option check, answered by the handler's subsystems.
class HandlerRestartTargets final : public vqz_common::transport::RestartTargets {
 public:
  explicit HandlerRestartTargets(const IpcHandlerServices& services) : services_(services) {}
  void restart_mediator() override { services_.rendezvous.restart_mediator(); }
  void restart_audio() override { services_.audio.restart_audio_service(); }
  void switch_voice_call_input(const std::string& input) override {
    services_.audio.switch_audio_input(input, true);
  }

 private:
  IpcHandlerServices services_;
};

ScopeGuard option_change_guard(const IpcHandlerServices& services) {
  return ScopeGuard([services, snapshot = vqz_common::transport::OptionSnapshot::take()] {
    HandlerRestartTargets targets(services);
    vqz_common::transport::check_option_changes(snapshot, targets, services.tls_memory);
  });
}

ScopeGuard direct_mode_guard(RendezvousControl& rendezvous) {
  return ScopeGuard([&rendezvous, before = is_direct_mode()] {
    check_websocket_option_change(before, rendezvous);
  });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The step of a value that is handled without awaiting anything.
asio::awaitable<void> done() { co_return; }

// std::visit over a set of lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

bool is_direct_mode() {
  return !cfg::get_socks().has_value() && cfg::get_option("allow-websocket") != "Y";
}

void check_websocket_option_change(bool before, RendezvousControl& rendezvous) {
  if (is_direct_mode() != before) rendezvous.start_nat_test();
}

void log_dropped_error(std::string_view error, const char* file, unsigned line, unsigned column) {
  LOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", error, kTarget, file, line, column);
}

asio::awaitable<void> send_reply(IpcConnection& connection, Data value, const char* file,
                                 unsigned line) {
  if (auto sent = co_await ipc_send(connection, value); !sent) {
    log_dropped_error(sent.error().message(), file, line, 1);
  }
}

asio::awaitable<void> IpcHandler::handle_close() {
  LOG_INFO(kTarget, "Receive close message");
  if (!services_.activity.exit_on_close.load()) co_return;
  services_.platform.fix_key_down_timeout_at_exit();
  if (base::platform::is_server_role()) services_.platform.turn_off_privacy_mode();
  if (base::platform::is_main_window_role()) {
    std::error_code ec;
    std::filesystem::remove(vqz_common::config::ipc_path(""), ec);
    co_await sleep_for(std::chrono::milliseconds(600));
    services_.platform.spawn_no_server_process();
    co_await sleep_for(std::chrono::milliseconds(300));
    services_.windows.quit_main_loop();
  }
  services_.platform.exit_process(-1);
}

asio::awaitable<void> IpcHandler::handle_online_status(IpcConnection& connection) {
  // The host status asks "systemctl", which waits for the service manager: on the blocking
  // pool, so that every other connection of this endpoint is answered meanwhile.
  auto status = blocking_.run([&host = services_.host] { return host.host_status_json(); });
  std::string host_status = co_await std::move(status);
  Data value1 = Data{data::Config{ConfigItem{"internal-host-status", std::move(host_status)}}};
  co_await send_reply(connection, std::move(value1));
  Data value2 = Data{data::Config{
      ConfigItem{"internal-connection-error", services_.host.connection_error_text()}}};
  co_await send_reply(connection, std::move(value2));
  Data value3 = Data{data::Config{
      ConfigItem{"internal-session-count", std::to_string(services_.sessions.session_count())}}};
  co_await send_reply(connection, std::move(value3));
  const std::int64_t online = services_.rendezvous.latest_online_time();
  Data value4 = Data{data::OnlineStatus{std::pair{online, cfg::get_key_confirmed()}}};
  co_await send_reply(connection, std::move(value4));
}

asio::awaitable<void> IpcHandler::handle_options(IpcConnection& connection,
                                                 const std::optional<StringMap>& options) {
  if (!options) {
    Data value10 = Data{data::Options{cfg::get_options()}};
    co_await send_reply(connection, std::move(value10));
    co_return;
  }
  auto guard_options = option_change_guard(services_);
  auto guard_direct = direct_mode_guard(services_.rendezvous);
  if (auto it = options->find("privacy-mode-impl-key"); it != options->end()) {
    services_.platform.privacy_mode_impl_lookup(it->second);
  }
  cfg::set_options(*options);
  Data value11 = Data{data::Options{}};
  co_await send_reply(connection, std::move(value11));
}

asio::awaitable<void> IpcHandler::handle_confirmed_key(IpcConnection& connection,
                                                       const KeyPairValue& key) {
  if (key) co_return;
  KeyPairValue reply;
  if (cfg::get_key_confirmed()) {
    auto pair = cfg::get_key_pair();
    reply = std::pair{pair.secret_key, pair.public_key};
  }
  Data value13 = Data{data::ConfirmedKey{std::move(reply)}};
  co_await send_reply(connection, std::move(value13));
}

asio::awaitable<void> IpcHandler::handle_socks(IpcConnection& connection,
                                               const std::optional<Socks5Server>& socks) {
  if (!socks) {
    Data value14 = Data{data::Socks{cfg::get_socks()}};
    co_await send_reply(connection, std::move(value14));
    co_return;
  }
  auto guard_direct = direct_mode_guard(services_.rendezvous);
  cfg::set_socks(socks->proxy.empty() ? std::optional<cfg::Socks5Server>() : socks);
  services_.rendezvous.restart_mediator();
  LOG_INFO(kTarget, "socks updated");
}

asio::awaitable<void> IpcHandler::handle_sync_config(IpcConnection& connection,
                                                     const SyncConfigValue& sync) {
  if (!sync) {
    ConfigPair own{cfg::get_config(), cfg::config2_get()};
    // A record whose file this process could not read holds only the defaults, which the
    // asking process would store over its own records. An empty Config is answered instead: a
    // pair with one is never taken over.
    if (!cfg::is_config_loaded() || !cfg::is_config2_loaded()) own = ConfigPair{};
    Data value15 = Data{data::SyncConfig{std::move(own)}};
    co_await send_reply(connection, std::move(value15));
    co_return;
  }
  auto guard_options = option_change_guard(services_);
  ConfigPair pair = *sync;
  // What arrived unusably is not applied: this side keeps its own value for it.
  if (!pair.fell_back.empty()) {
    LOG_WARN(kTarget, "sync config: kept our own {}", fmt::join(pair.fell_back, ", "));
    keep_own_values(pair, cfg::get_config(), cfg::config2_get());
  }
  cfg::set_config(std::move(pair.first));
  cfg::config2_set(std::move(pair.second));
  Data value16 = Data{data::SyncConfig{}};
  co_await send_reply(connection, std::move(value16));
}

asio::awaitable<void> IpcHandler::handle_restore_token(IpcConnection& connection, std::string key,
                                                       std::string action) {
  if (action == "get") {
    std::string value = cfg::get_option_normalized(key);
    if (value.empty() && services_.platform.rdp_session_present()) value = "fake token";
    Data value5 = Data{data::WaylandScreencastRestoreToken{StringPair{key, value}}};
    co_await send_reply(connection, std::move(value5));
  } else if (action == "clear") {
    cfg::set_local_option(key, "");
    try {
      auto reset =
          blocking_.run([&platform = services_.platform] { platform.reset_wayland_capture(); });
      co_await std::move(reset);
    } catch (const std::exception& e) {
      log_dropped_error(e.what(), __FILE__, __LINE__, 7);
    }
    Data value6 = Data{data::WaylandScreencastRestoreToken{StringPair{key, ""}}};
    co_await send_reply(connection, std::move(value6));
  }
}

asio::awaitable<void> IpcHandler::handle_ipc_request(IpcConnection& connection, Data value) {
  using namespace data;
  using Step = asio::awaitable<void>;
  // Each branch hands the payload on by reference: `value` lives in this frame until the
  // step it returns is done.
  co_await std::visit(
      Overloaded{
          [&](const SystemInfo&) -> Step {
            const std::string text =
                fmt::format("log_path: {}, config: {}, username: {}",
                            utf8_or_empty(vqz_common::config::log_path().string()),
                            utf8_or_empty(cfg::config_path("").string()),
                            base::platform::effective_user_name().value_or(""));
            return send_reply(connection, Data{SystemInfo{text}});
          },
          [&](const ClickTime&) -> Step {
            return send_reply(connection,
                              Data{ClickTime{services_.activity.last_click_time.load()}});
          },
          [&](const MouseMoveTime&) -> Step {
            return send_reply(connection,
                              Data{MouseMoveTime{services_.activity.last_input_time.load()}});
          },
          [&](const Close&) -> Step { return handle_close(); },
          [&](const OnlineStatus&) -> Step { return handle_online_status(connection); },
          [&](const data::Config& item) -> Step {
            return handle_config_item(connection, item.value.first, item.value.second);
          },
          [&](const Options& options) -> Step { return handle_options(connection, options.value); },
          [&](const NatType&) -> Step {
            return send_reply(connection, Data{NatType{cfg::get_nat_type()}});
          },
          [&](const ConfirmedKey& key) -> Step {
            return handle_confirmed_key(connection, key.value);
          },
          [&](const Socks& socks) -> Step { return handle_socks(connection, socks.value); },
          [&](const SyncConfig& sync) -> Step {
            return handle_sync_config(connection, sync.value);
          },
          [&](const TestRendezvousServer&) -> Step {
            services_.rendezvous.start_rendezvous_server_test();
            return done();
          },
          [&](const Deployed&) -> Step {
            services_.rendezvous.clear_deployment_required();
            services_.rendezvous.restart_mediator();
            return done();
          },
          [&](const WaylandScreencastRestoreToken& token) -> Step {
            return handle_restore_token(connection, token.value.first, token.value.second);
          },
          [&](const RemoveTrustedDevices& removed) -> Step {
            std::vector<std::vector<std::uint8_t>> ids;
            for (const auto& id : removed.value) ids.push_back(id.bytes);
            cfg::remove_trusted_devices(ids);
            return done();
          },
          [&](const ClearTrustedDevices&) -> Step {
            cfg::set_trusted_devices({});
            return done();
          },
          [&](const InstallOption&) -> Step { return done(); },
          [&](const TerminalSessionCount&) -> Step {
            const Usize count = services_.sessions.terminal_session_count();
            return send_reply(connection, Data{TerminalSessionCount{count}});
          },
          [&](const SocksWs& socks_ws) -> Step {
            if (socks_ws.value) return done();
            return send_reply(
                connection,
                Data{SocksWs{std::pair{cfg::get_socks(), cfg::get_option("allow-websocket")}}});
          },
          [&](const ControlPermissionsRemoteModify&) -> Step {
            return send_reply(
                connection,
                Data{ControlPermissionsRemoteModify{services_.sessions.remote_modify_state()}});
          },
          // Every other variant: dropped without a reply.
          [](const auto&) -> Step { return done(); },
      },
      value.value);
}

}  // namespace libquorvane::ipc

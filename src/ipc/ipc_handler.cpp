#include "src/ipc/ipc_handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/transport/option_change.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/config/trusted_devices.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_endpoint.h"

namespace libquorvane::ipc {

namespace cfg = vqz_common::config;

std::atomic<std::int64_t> last_click_time{0};
std::atomic<std::int64_t> last_input_time{0};
std::atomic<bool> exit_on_close{true};

namespace {

constexpr const char* kTarget = "libquorvane::ipc";

std::mutex g_hooks_mutex;
IpcHandlerHooks g_hooks;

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

ScopeGuard option_change_guard() {
  return ScopeGuard([snapshot = vqz_common::transport::OptionSnapshot::take()] {
    vqz_common::transport::check_option_changes(snapshot);
  });
}

ScopeGuard direct_mode_guard() {
  return ScopeGuard([before = is_direct_mode()] { check_websocket_option_change(before); });
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class F>
void call(const F& hook) {
  if (hook) hook();
}

asio::awaitable<void> handle_close() {
  LOG_INFO(kTarget, "Receive close message");
  if (!exit_on_close.load()) co_return;
  const auto hooks = ipc_handler_hooks();
  call(hooks.fix_key_down_timeout_at_exit);
  if (is_server_role()) call(hooks.turn_off_privacy_mode);
  if (is_main_window_role()) {
    std::error_code ec;
    std::filesystem::remove(ipc_path(""), ec);
    co_await sleep_for(std::chrono::milliseconds(600));
    call(hooks.spawn_no_server_process);
    co_await sleep_for(std::chrono::milliseconds(300));
    call(hooks.quit_main_loop);
  }
  if (hooks.exit_process) {
    hooks.exit_process(-1);
  } else {
    std::exit(-1);
  }
}

std::string connection_error_text(const IpcHandlerHooks& hooks) {
  if (auto e = hooks.id_server_error ? hooks.id_server_error() : std::nullopt) {
    return fmt::format("Der Kennungsserver {} ist nicht verbunden. Ursache: {}",
                       hooks.id_server_address ? hooks.id_server_address() : std::string(), *e);
  }
  if (auto e = hooks.relay_error ? hooks.relay_error() : std::nullopt) {
    return fmt::format("Die Verbindung über den Relay-Server {} ist fehlgeschlagen. Ursache: {}",
                       hooks.relay_server_address ? hooks.relay_server_address() : std::string(),
                       *e);
  }
  return {};
}

asio::awaitable<void> handle_online_status(IpcConnection& connection) {
  const auto hooks = ipc_handler_hooks();
  Data value1 = Data{data::Config{
      ConfigItem{"internal-host-status", hooks.host_status_json ? hooks.host_status_json() : ""}}};
  co_await send_reply(connection, std::move(value1));
  Data value2 =
      Data{data::Config{ConfigItem{"internal-connection-error", connection_error_text(hooks)}}};
  co_await send_reply(connection, std::move(value2));
  Data value3 = Data{data::Config{
      ConfigItem{"internal-session-count",
                 std::to_string(hooks.session_count ? hooks.session_count() : std::size_t{0})}}};
  co_await send_reply(connection, std::move(value3));
  const std::int64_t online = hooks.latest_online_time ? hooks.latest_online_time() : 0;
  Data value4 = Data{data::OnlineStatus{std::pair{online, cfg::get_key_confirmed()}}};
  co_await send_reply(connection, std::move(value4));
}

asio::awaitable<void> handle_restore_token(IpcConnection& connection, std::string key,
                                           std::string action) {
  const auto hooks = ipc_handler_hooks();
  if (action == "get") {
    std::string value = cfg::get_option_normalized(key);
    if (value.empty() && hooks.rdp_session_present && hooks.rdp_session_present()) {
      value = "fake token";
    }
    Data value5 = Data{data::WaylandScreencastRestoreToken{StringPair{key, value}}};
    co_await send_reply(connection, std::move(value5));
  } else if (action == "clear") {
    cfg::set_local_option(key, "");
    try {
      co_await asio::co_spawn(
          blocking_pool(),
          [reset = hooks.reset_wayland_capture]() -> asio::awaitable<void> {
            if (reset) reset();
            co_return;
          },
          asio::use_awaitable);
    } catch (const std::exception& e) {
      log_dropped_error(e.what(), __FILE__, __LINE__, 7);
    }
    Data value6 = Data{data::WaylandScreencastRestoreToken{StringPair{key, ""}}};
    co_await send_reply(connection, std::move(value6));
  }
}

}  // namespace

void set_ipc_handler_hooks(IpcHandlerHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

IpcHandlerHooks ipc_handler_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

bool is_server_role() {
  static const bool value = [] {
    const auto args = base::platform::own_command_line();
    return args.size() >= 2 && args[1] == "--server";
  }();
  return value;
}

bool is_main_window_role() {
  static const bool value = [] {
    const auto args = base::platform::own_command_line();
    return args.size() < 2 || !args[1].starts_with("--");
  }();
  return value;
}

bool is_direct_mode() {
  return !cfg::get_socks().has_value() && cfg::get_option("allow-websocket") != "Y";
}

void check_websocket_option_change(bool before) {
  if (is_direct_mode() != before) call(ipc_handler_hooks().start_nat_test);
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

asio::awaitable<void> handle_ipc_request(IpcConnection& connection, Data value) {
  using namespace data;
  const auto hooks = ipc_handler_hooks();
  if (value.get<SystemInfo>()) {
    const std::string text =
        fmt::format("log_path: {}, config: {}, username: {}",
                    utf8_or_empty(vqz_common::config::log_path().string()),
                    utf8_or_empty(cfg::config_path("").string()),
                    base::platform::effective_user_name().value_or(""));
    Data value7 = Data{SystemInfo{text}};
    co_await send_reply(connection, std::move(value7));
  } else if (value.get<ClickTime>()) {
    Data value8 = Data{ClickTime{last_click_time.load()}};
    co_await send_reply(connection, std::move(value8));
  } else if (value.get<MouseMoveTime>()) {
    Data value9 = Data{MouseMoveTime{last_input_time.load()}};
    co_await send_reply(connection, std::move(value9));
  } else if (value.get<Close>()) {
    co_await handle_close();
  } else if (value.get<OnlineStatus>()) {
    co_await handle_online_status(connection);
  } else if (const auto* item = value.get<data::Config>()) {
    co_await handle_config_item(connection, item->value.first, item->value.second);
  } else if (const auto* options = value.get<Options>()) {
    if (!options->value) {
      Data value10 = Data{Options{cfg::get_options()}};
      co_await send_reply(connection, std::move(value10));
    } else {
      auto guard_options = option_change_guard();
      auto guard_direct = direct_mode_guard();
      const auto& map = *options->value;
      if (auto it = map.find("privacy-mode-impl-key"); it != map.end()) {
        if (hooks.privacy_mode_impl_lookup) hooks.privacy_mode_impl_lookup(it->second);
      }
      cfg::set_options(map);
      Data value11 = Data{Options{}};
      co_await send_reply(connection, std::move(value11));
    }
  } else if (value.get<NatType>()) {
    Data value12 = Data{NatType{cfg::get_nat_type()}};
    co_await send_reply(connection, std::move(value12));
  } else if (const auto* key = value.get<ConfirmedKey>()) {
    if (!key->value) {
      KeyPairValue reply;
      if (cfg::get_key_confirmed()) {
        auto pair = cfg::get_key_pair();
        reply = std::pair{pair.secret_key, pair.public_key};
      }
      Data value13 = Data{ConfirmedKey{std::move(reply)}};
      co_await send_reply(connection, std::move(value13));
    }
  } else if (const auto* socks = value.get<Socks>()) {
    if (!socks->value) {
      Data value14 = Data{Socks{cfg::get_socks()}};
      co_await send_reply(connection, std::move(value14));
    } else {
      auto guard_direct = direct_mode_guard();
      cfg::set_socks(socks->value->proxy.empty() ? std::optional<cfg::Socks5Server>()
                                                 : socks->value);
      call(hooks.restart_rendezvous_mediator);
      LOG_INFO(kTarget, "socks updated");
    }
  } else if (const auto* sync = value.get<SyncConfig>()) {
    if (!sync->value) {
      Data value15 = Data{SyncConfig{std::pair{cfg::get_config(), cfg::config2_get()}}};
      co_await send_reply(connection, std::move(value15));
    } else {
      auto guard_options = option_change_guard();
      cfg::set_config(sync->value->first);
      cfg::config2_set(sync->value->second);
      Data value16 = Data{SyncConfig{}};
      co_await send_reply(connection, std::move(value16));
    }
  } else if (value.get<TestRendezvousServer>()) {
    call(hooks.start_rendezvous_server_test);
  } else if (value.get<Deployed>()) {
    call(hooks.clear_deployment_required);
    call(hooks.restart_rendezvous_mediator);
  } else if (const auto* token = value.get<WaylandScreencastRestoreToken>()) {
    co_await handle_restore_token(connection, token->value.first, token->value.second);
  } else if (const auto* removed = value.get<RemoveTrustedDevices>()) {
    std::vector<std::vector<std::uint8_t>> ids;
    for (const auto& id : removed->value) ids.push_back(id.bytes);
    cfg::remove_trusted_devices(ids);
  } else if (value.get<ClearTrustedDevices>()) {
    cfg::set_trusted_devices({});
  } else if (value.get<TerminalSessionCount>()) {
    const Usize count = hooks.terminal_session_count ? hooks.terminal_session_count() : 0;
    Data value17 = Data{TerminalSessionCount{count}};
    co_await send_reply(connection, std::move(value17));
  } else if (const auto* socks_ws = value.get<SocksWs>()) {
    if (!socks_ws->value) {
      Data value18 = Data{SocksWs{std::pair{cfg::get_socks(), cfg::get_option("allow-websocket")}}};
      co_await send_reply(connection, std::move(value18));
    }
  } else if (value.get<ControlPermissionsRemoteModify>()) {
    Data value19 = Data{ControlPermissionsRemoteModify{
        hooks.remote_modify_state ? hooks.remote_modify_state() : std::nullopt}};
    co_await send_reply(connection, std::move(value19));
  }
  // InstallOption and every other variant: dropped without a reply.
}

}  // namespace libquorvane::ipc

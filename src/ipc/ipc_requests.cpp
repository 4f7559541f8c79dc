#include "src/ipc/ipc_requests.h"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_sync.h"

namespace libquorvane::ipc {

namespace cfg = vqz_common::config;

namespace {

constexpr const char* kTarget = "libquorvane::ipc";
constexpr std::uint64_t kT = kDefaultTimeoutMs;

// One exchange on the main channel: the reply (none for an undecodable frame), or the error.
asio::awaitable<base::Result<std::optional<Data>>> ask(Data request, std::uint64_t timeout_ms) {
  auto connection = co_await ipc_connect(timeout_ms, "");
  if (!connection) co_return std::unexpected(connection.error());
  if (auto sent = co_await ipc_send(*connection, request); !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return co_await next_timeout(*connection, timeout_ms);
}

// One value out, no reply awaited.
asio::awaitable<base::Result<void>> tell(Data notice) {
  auto connection = co_await ipc_connect(kT, "");
  if (!connection) co_return std::unexpected(connection.error());
  co_return co_await ipc_send(*connection, notice);
}

// The direct mode before a proxy or option change; the NAT test starts again when it flips.
struct Guard {
  RendezvousControl& rendezvous;
  bool before = is_direct_mode();
  ~Guard() { check_websocket_option_change(before, rendezvous); }
};

// An empty value removes the key, as the option setters of the store do.
void change_option(OptionMap& options, const std::string& key, std::string value) {
  if (value.empty()) {
    options.erase(key);
  } else {
    options[key] = std::move(value);
  }
}

}  // namespace

asio::awaitable<OptionMap> get_options_async() {
  Data value1 = Data{data::Options{}};
  auto reply = co_await ask(std::move(value1), kT);
  if (reply && *reply) {
    if (const auto* options = (*reply)->get<data::Options>(); options && options->value) {
      cfg::set_options(*options->value);
      co_return *options->value;
    }
  }
  co_return cfg::get_options();
}

OptionMap get_options_blocking() { return block_on(get_options_async()).value_or(OptionMap{}); }

asio::awaitable<base::Result<void>> set_options_async(OptionMap options,
                                                      RendezvousControl& rendezvous) {
  Guard guard{rendezvous};
  auto connection = co_await ipc_connect(kT, "");
  if (!connection) {
    cfg::set_options(std::move(options));
    co_return base::Result<void>{};
  }
  Data value2 = Data{data::Options{options}};
  if (auto sent = co_await ipc_send(*connection, std::move(value2)); !sent) {
    co_return std::unexpected(sent.error());
  }
  (void)co_await next_timeout(*connection, kT);
  cfg::set_options(std::move(options));
  co_return base::Result<void>{};
}

base::Result<void> set_options_blocking(OptionMap options, RendezvousControl& rendezvous) {
  return block_on(set_options_async(std::move(options), rendezvous));
}

void set_option_via_server(const std::string& key, const std::string& value,
                           RendezvousControl& rendezvous) {
  OptionMap options = get_options_blocking();
  change_option(options, key, value);
  (void)set_options_blocking(std::move(options), rendezvous);
}

namespace {

// The server's option map asked for on `connection`; an error when it sends none.
asio::awaitable<base::Result<OptionMap>> fetch_server_options(IpcConnection& connection) {
  Data ask_options = Data{data::Options{}};
  if (auto sent = co_await ipc_send(connection, std::move(ask_options)); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await next_timeout(connection, kT);
  if (!reply) co_return std::unexpected(reply.error());
  const auto* current = *reply ? (*reply)->get<data::Options>() : nullptr;
  if (current == nullptr || !current->value) {
    co_return base::make_error("The server did not send its options",
                               base::ErrorKind::kInvalidData);
  }
  co_return *current->value;
}

}  // namespace

asio::awaitable<base::Result<OptionMap>> get_server_options_async() {
  auto connection = co_await ipc_connect(kT, "");
  if (!connection) co_return std::unexpected(connection.error());
  co_return co_await fetch_server_options(*connection);
}

base::Result<OptionMap> get_server_options_blocking() {
  return block_on(get_server_options_async());
}

asio::awaitable<base::Result<void>> set_server_option_async(std::string key, std::string value) {
  auto connection = co_await ipc_connect(kT, "");
  if (!connection) co_return std::unexpected(connection.error());
  auto fetched = co_await fetch_server_options(*connection);
  if (!fetched) co_return std::unexpected(fetched.error());
  OptionMap options = std::move(*fetched);
  change_option(options, key, std::move(value));
  Data changed = Data{data::Options{std::move(options)}};
  if (auto sent = co_await ipc_send(*connection, std::move(changed)); !sent) {
    co_return std::unexpected(sent.error());
  }
  // The server answers once it has stored the map.
  auto stored = co_await next_timeout(*connection, kT);
  if (!stored) co_return std::unexpected(stored.error());
  co_return base::Result<void>{};
}

base::Result<void> set_server_option_blocking(const std::string& key, const std::string& value) {
  return block_on(set_server_option_async(key, value));
}

asio::awaitable<base::Result<std::optional<std::string>>> get_config_async(
    std::string name, std::uint64_t timeout_ms) {
  Data value3 = Data{data::Config{ConfigItem{name, std::nullopt}}};
  auto reply = co_await ask(std::move(value3), timeout_ms);
  if (!reply) co_return std::unexpected(reply.error());
  if (*reply) {
    if (const auto* item = (*reply)->get<data::Config>(); item && item->value.first == name) {
      co_return item->value.second;
    }
  }
  co_return std::optional<std::string>();
}

base::Result<std::optional<std::string>> get_config_blocking(const std::string& name) {
  return block_on(get_config_async(name, kT));
}

asio::awaitable<std::int32_t> get_nat_type_async(std::uint64_t timeout_ms) {
  Data value4 = Data{data::NatType{}};
  auto reply = co_await ask(std::move(value4), timeout_ms);
  if (reply && *reply) {
    if (const auto* nat = (*reply)->get<data::NatType>(); nat && nat->value) {
      cfg::set_nat_type(*nat->value);
      co_return *nat->value;
    }
  }
  co_return cfg::get_nat_type();
}

asio::awaitable<std::pair<std::optional<Socks5Server>, std::string>> get_socks_ws_async() {
  Data value5 = Data{data::SocksWs{}};
  auto reply = co_await ask(std::move(value5), kT);
  if (reply && *reply) {
    if (const auto* socks_ws = (*reply)->get<data::SocksWs>(); socks_ws && socks_ws->value) {
      cfg::set_socks(socks_ws->value->first);
      cfg::set_option("allow-websocket", socks_ws->value->second);
      co_return *socks_ws->value;
    }
  }
  co_return std::pair{cfg::get_socks(), cfg::get_option("allow-websocket")};
}

asio::awaitable<base::Result<void>> request_rendezvous_test() {
  Data value6 = Data{data::TestRendezvousServer{}};
  co_return co_await tell(std::move(value6));
}

asio::awaitable<base::Result<void>> send_config_value(IpcConnection& connection, std::string name,
                                                      std::optional<std::string> value) {
  Data value7 = Data{data::Config{ConfigItem{std::move(name), std::move(value)}}};
  co_return co_await ipc_send(connection, std::move(value7));
}

asio::awaitable<base::Result<void>> set_config_async(std::string name, std::string value) {
  auto connection = co_await ipc_connect(kT, "");
  if (!connection) co_return std::unexpected(connection.error());
  co_return co_await send_config_value(*connection, std::move(name), std::move(value));
}

base::Result<void> set_config_blocking(const std::string& name, const std::string& value) {
  return block_on(set_config_async(name, value));
}

asio::awaitable<std::optional<Socks5Server>> get_socks_async() {
  Data value8 = Data{data::Socks{}};
  auto reply = co_await ask(std::move(value8), kT);
  if (reply && *reply) {
    if (const auto* socks = (*reply)->get<data::Socks>()) {
      cfg::set_socks(socks->value);
      co_return socks->value;
    }
  }
  co_return cfg::get_socks();
}

std::optional<Socks5Server> get_socks_blocking() {
  return block_on(get_socks_async()).value_or(std::nullopt);
}

asio::awaitable<base::Result<void>> set_socks_async(Socks5Server settings,
                                                    RendezvousControl& rendezvous) {
  Guard guard{rendezvous};
  cfg::set_socks(settings.proxy.empty() ? std::optional<Socks5Server>() : settings);
  Data value9 = Data{data::Socks{settings}};
  co_return co_await tell(std::move(value9));
}

base::Result<void> set_socks_blocking(std::string proxy, std::string username, std::string password,
                                      RendezvousControl& rendezvous) {
  return block_on(set_socks_async(
      Socks5Server{std::move(proxy), std::move(username), std::move(password)}, rendezvous));
}

asio::awaitable<base::Result<void>> notify_deployed_async() {
  Data value10 = Data{data::Deployed{}};
  co_return co_await tell(std::move(value10));
}

base::Result<void> notify_deployed_blocking() { return block_on(notify_deployed_async()); }

bool hide_cm_from_server() {
  auto value = get_config_blocking("hide_cm");
  return value && *value && **value == "true";
}

asio::awaitable<std::string> get_id_via_ipc_async() {
  auto id = co_await get_config_async("id", kT);
  if (!id || !*id || (*id)->empty()) co_return cfg::get_id();
  auto salt = co_await get_config_async("salt", kT);
  if (salt && *salt && !(*salt)->empty()) cfg::set_salt(**salt);
  if (**id != cfg::get_id()) {
    cfg::set_key_confirmed(false);
    cfg::set_id(**id);
  }
  co_return **id;
}

std::string get_id_via_ipc() {
  auto id = block_on(get_id_via_ipc_async());
  return id ? *id : cfg::get_id();
}

std::string fingerprint_from_server() {
  auto value = get_config_blocking("fingerprint");
  return value && *value ? **value : std::string();
}

base::Result<std::pair<std::string, std::string>> split_storage_and_salt(
    const std::string& payload) {
  const auto lf = payload.find('\n');
  if (lf == std::string::npos) {
    return base::make_error("Invalid permanent-password-storage-and-salt payload",
                            base::ErrorKind::kInvalidData);
  }
  return std::pair{payload.substr(0, lf), payload.substr(lf + 1)};
}

namespace {

base::Result<void> adopt_storage(const std::string& payload) {
  auto parts = split_storage_and_salt(payload);
  if (!parts) return std::unexpected(parts.error());
  auto adopted = cfg::apply_permanent_password_storage(parts->first, parts->second);
  if (!adopted) return std::unexpected(adopted.error());
  return {};
}

}  // namespace

asio::awaitable<base::Result<bool>> set_permanent_password_async(std::string password) {
  auto connection = co_await ipc_connect(kT, "");
  if (!connection) co_return std::unexpected(connection.error());
  if (auto sent = co_await send_config_value(*connection, "permanent-password", password); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await next_timeout(*connection, kT);
  if (!reply) co_return std::unexpected(reply.error());
  bool accepted = false;
  if (*reply) {
    if (const auto* item = (*reply)->get<data::Config>();
        item && item->value.first == "permanent-password" && item->value.second) {
      const std::string& v = *item->value.second;
      const auto b = v.find_first_not_of(" \t\r\n\v\f");
      const auto e = v.find_last_not_of(" \t\r\n\v\f");
      accepted = b != std::string::npos && v.substr(b, e - b + 1) == "Y";
    }
  }
  if (!accepted) co_return false;
  // The first connection stays open while the stored form is fetched on a second one.
  auto stored = co_await get_config_async("permanent-password-storage-and-salt", kT);
  base::Result<void> synced{};
  if (!stored) {
    synced = std::unexpected(stored.error());
  } else if (*stored) {
    synced = adopt_storage(**stored);
  }
  if (!synced) {
    LOG_WARN(kTarget, "Failed to sync permanent password storage from daemon: {}",
             synced.error().message());
  }
  co_return true;
}

base::Result<bool> set_permanent_password_blocking(const std::string& password) {
  return block_on(set_permanent_password_async(password));
}

base::Result<void> set_permanent_password_cli(const std::string& password) {
  if (cfg::is_disable_change_permanent_password()) {
    return base::make_error("Changing permanent password is disabled",
                            base::ErrorKind::kPermission);
  }
  auto result = set_permanent_password_blocking(password);
  if (!result) return std::unexpected(result.error());
  if (!*result) {
    return base::make_error("Changing permanent password was rejected by daemon",
                            base::ErrorKind::kPermission);
  }
  return {};
}

base::Result<void> sync_permanent_password_storage() {
  auto stored = get_config_blocking("permanent-password-storage-and-salt");
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  return adopt_storage(**stored);
}

std::vector<std::uint32_t> terminal_count_candidates(std::uint32_t euid,
                                                     std::optional<std::uint32_t> active_uid) {
  if (euid != 0) return {euid};
  if (active_uid && *active_uid != 0) return {*active_uid, 0};
  return {0};
}

asio::awaitable<base::Result<std::uint64_t>> get_terminal_session_count_async(
    DesktopSessionSource& desktop) {
  const std::uint32_t euid = static_cast<std::uint32_t>(::geteuid());
  const auto candidates =
      terminal_count_candidates(euid, euid == 0 ? desktop.active_user_uid() : std::nullopt);
  base::Error last;
  for (std::uint32_t uid : candidates) {
    const std::string p = vqz_common::config::ipc_dir(uid, "").string() + "/ipc";
    auto connection = co_await connect_ipc_path_of(p, kT, uid);
    if (!connection) {
      last = base::Error(connection.error().kind() == base::ErrorKind::kTimeout
                             ? fmt::format("Timeout connecting to terminal ipc at {}: {}", p,
                                           connection.error().message())
                             : fmt::format("Failed to connect to terminal ipc at {}: {}", p,
                                           connection.error().message()),
                         connection.error().kind());
      continue;
    }
    Data value11 = Data{data::TerminalSessionCount{0}};
    if (auto sent = co_await ipc_send(*connection, std::move(value11)); !sent) {
      last = base::Error(fmt::format("Failed to request terminal session count via ipc at {}: {}",
                                     p, sent.error().message()));
      continue;
    }
    auto reply = co_await next_timeout(*connection, kT);
    if (!reply) {
      last = base::Error(fmt::format("Failed to read terminal session count via ipc at {}: {}", p,
                                     reply.error().message()),
                         reply.error().kind());
      continue;
    }
    if (!*reply) {
      last = base::Error(
          fmt::format("Invalid response when requesting terminal session count via ipc at {}", p));
      continue;
    }
    if (const auto* count = (*reply)->get<data::TerminalSessionCount>()) {
      co_return static_cast<std::uint64_t>(count->value);
    }
    last = base::Error(fmt::format(
        "Unexpected response when requesting terminal session count via ipc at {}: Some({})", p,
        data_discriminant(**reply)));
  }
  co_return std::unexpected(last);
}

base::Result<std::uint64_t> get_terminal_session_count_blocking(DesktopSessionSource& desktop) {
  return block_on(get_terminal_session_count_async(desktop));
}

}  // namespace libquorvane::ipc

// Named configuration items on the main channel: a Config value without a value reads an item,
// one with a value writes it. Only "permanent-password" answers a write.

#include "src/ipc/ipc_config_items.h"

#include <fmt/format.h>

#include "libs/base/hex_text.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/password_security_settings.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/config/trusted_devices.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_handler.h"

namespace libquorvane::ipc {

namespace cfg = vqz_common::config;

namespace {

constexpr const char* kTarget = "libquorvane::ipc";

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> IpcHandler::read_config_item(std::string_view name) {
  if (auto text = services_.rendezvous.internal_protocol_item(name)) return text;
  if (name == "id") return cfg::get_id();
  if (name == "salt") return cfg::get_or_create_salt();
  if (name == "hide_cm") {
    if (services_.rendezvous.sync_config_snapshot() || services_.platform.is_custom_app_name()) {
      return cfg::hide_cm() ? "true" : "false";
    }
    return std::nullopt;
  }
  if (name == "unlock-pin") return cfg::get_unlock_pin();
  if (name == "fingerprint") {
    if (!cfg::get_key_confirmed()) return std::nullopt;
    // The fingerprint text of the start-up helpers: four digits to a group.
    return base::hex_groups(cfg::get_key_pair().public_key, 4, " ");
  }
  if (name == "trusted-devices") return cfg::get_trusted_devices_json();
  if (name == "voice-call-input") {
    return services_.audio.voice_call_input();
  }
  if (name == "rendezvous_server") {
    return fmt::format("{},{}", cfg::get_rendezvous_server(), join(cfg::get_rendezvous_servers()));
  }
  if (name == "temporary-password") return vqz_common::config::temporary_password();
  if (name == "rendezvous_servers") return join(cfg::get_rendezvous_servers());
  if (name == "permanent-password-set") return cfg::has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") {
    return cfg::is_builtin_permanent_password_in_use() ? "Y" : "N";
  }
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = cfg::get_permanent_password_storage_and_salt();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

asio::awaitable<void> IpcHandler::handle_config_item(IpcConnection& connection, std::string name,
                                                     std::optional<std::string> value) {
  if (!value) {
    auto answer = read_config_item(name);
    Data value1 = Data{data::Config{ConfigItem{name, std::move(answer)}}};
    co_await send_reply(connection, std::move(value1));
    co_return;
  }
  if (name == "internal-highlight-cursor") {
    services_.windows.start_cursor_highlight(*value == "Y");
    co_return;
  }
  if (name == "internal-end-sessions") {
    services_.sessions.end_all_sessions();
    co_return;
  }
  if (name == "id") {
    if (value->empty()) {
      LOG_WARN(kTarget, "Ignoring empty id write over IPC");
      co_return;
    }
    cfg::set_key_confirmed(false);
    cfg::set_id(*value);
  } else if (name == "salt") {
    cfg::set_salt(*value);
  } else if (name == "unlock-pin") {
    cfg::set_unlock_pin(*value);
  } else if (name == "voice-call-input") {
    services_.audio.switch_audio_input(*value, true);
  } else if (name == "temporary-password") {
    vqz_common::config::update_temporary_password();
  } else if (name == "permanent-password") {
    if (cfg::is_disable_change_permanent_password()) {
      LOG_WARN(kTarget, "Changing permanent password is disabled");
      Data value2 = Data{data::Config{ConfigItem{name, "N"}}};
      co_await send_reply(connection, std::move(value2));
      co_return;
    }
    const bool ok = cfg::set_permanent_password(*value);
    Data value3 = Data{data::Config{ConfigItem{name, ok ? "Y" : "N"}}};
    co_await send_reply(connection, std::move(value3));
    if (!ok) co_return;
  } else {
    co_return;
  }
  LOG_INFO(kTarget, "{} updated", name);
}

}  // namespace libquorvane::ipc

#include "src/server/connection/trusted_device_check.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/password_security_settings.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/login_path.h"

namespace libquorvane::server::connection {
namespace {

namespace config = vqz_common::config;

bool same_hwid(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  (void)base::sodium_ready();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Wall-clock milliseconds since the epoch of the connection's time source; 0 before it.
std::int64_t wall_ms(const Connection& conn) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      conn.time().wall_now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

TrustedDeviceStore config_trusted_device_store() {
  TrustedDeviceStore store;
  store.enabled = [] { return is_trusted_devices_enabled(); };
  store.list = [] { return config::get_trusted_devices(); };
  store.add = [](config::TrustedDevice device) { config::add_trusted_device(std::move(device)); };
  return store;
}

bool trusted_device_outdated(std::int64_t time_ms, std::int64_t now_ms) {
  return config::is_trusted_device_expired_at(time_ms, now_ms);
}

TrustedDeviceLogin trusted_device_login(const vqz::LoginRequest& request) {
  return TrustedDeviceLogin{request.hwid.span(), request.my_id, request.my_name,
                            request.my_platform};
}

bool trusted_device_bypasses(const TrustedDeviceLogin& login, bool second_factor_pending,
                             const TrustedDeviceStore& store, std::int64_t now_ms) {
  if (!second_factor_pending || login.hwid.empty()) return false;
  if (!store.enabled()) return false;
  const std::vector<config::TrustedDevice> devices = store.list();
  auto found = std::find_if(devices.begin(), devices.end(), [&](const config::TrustedDevice& d) {
    return same_hwid(d.hwid, login.hwid);
  });
  if (found == devices.end()) return false;
  if (trusted_device_outdated(found->time, now_ms)) return false;
  if (found->id != login.id || found->name != login.name || found->platform != login.platform)
    return false;
  LOG_INFO(kTarget, "{}", kTrustedDeviceBypassLog);
  return true;
}

std::optional<config::TrustedDevice> trust_device_after_code(const TrustedDeviceLogin& login,
                                                             std::span<const std::uint8_t> hwid,
                                                             const TrustedDeviceStore& store,
                                                             std::int64_t now_ms) {
  if (hwid.empty() || !store.enabled()) return std::nullopt;
  config::TrustedDevice device;
  device.hwid.assign(hwid.begin(), hwid.end());
  device.time = now_ms < 0 ? 0 : now_ms;
  device.id = std::string(login.id);
  device.name = std::string(login.name);
  device.platform = std::string(login.platform);
  store.add(device);
  return device;
}

vqz::Message trusted_login_error_message(std::string_view text, bool trusted_devices_enabled) {
  vqz::Message message;
  vqz::LoginResponse& response = message.mut_login_response();
  response.set_error(std::string(text));
  response.enable_trusted_devices = text == kTwoFactorRequired && trusted_devices_enabled;
  return message;
}

bool trusted_device_check(Connection& conn, const TrustedDeviceStore& store) {
  if (!conn.login_request) return false;
  if (!trusted_device_bypasses(trusted_device_login(*conn.login_request), conn.totp.has_value(),
                               store, wall_ms(conn)))
    return false;
  conn.two_factor = kTwoFactorTrustedDevice;
  conn.totp.reset();
  return true;
}

void trust_device_after_code(Connection& conn, std::span<const std::uint8_t> hwid,
                             const TrustedDeviceStore& store) {
  if (!conn.login_request) return;
  trust_device_after_code(trusted_device_login(*conn.login_request), hwid, store, wall_ms(conn));
}

}  // namespace libquorvane::server::connection

#include "src/auth_2fa/setup_handlers.h"

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/password_security.h"
#include "src/auth_2fa/totp.h"

namespace libquorvane::auth_2fa {

namespace {

std::int64_t millis_since_epoch(const base::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

std::string generate2fa(SetupHost& host, PendingSetup& pending, const base::Clock& clock) {
  TOTPInfo info;
  info.name = host.device_id();
  info.secret.resize(20);
  randombytes_buf(info.secret.data(), info.secret.size());
  info.digits = 6;
  info.created_at = millis_since_epoch(clock);
  auto generator = build_totp(info);
  if (!generator) {
    vqz_common::config::wipe(info.secret);
    return "";
  }
  std::string uri = otpauth_uri(*generator);
  std::lock_guard lock(pending.mutex);
  if (pending.setup) {
    vqz_common::config::wipe(pending.setup->first.secret);
    vqz_common::config::wipe(pending.setup->second.secret);
  }
  pending.setup.emplace(std::move(info), std::move(*generator));
  return uri;
}

bool verify2fa(SetupHost& host, PendingSetup& pending, std::string_view code,
               const base::Clock& clock) {
  {
    std::lock_guard lock(pending.mutex);
    if (!pending.setup) return false;
    auto matched = check_totp_code(pending.setup->second, code, clock, pending.replay_guard);
    if (!matched || !*matched) return false;
    TOTPInfo stored = pending.setup->first;
    stored.secret = vqz_common::config::encrypt_vec_or_original(pending.setup->first.secret, "00",
                                                                kSecretLimit);
    if (stored.secret == pending.setup->first.secret) {
      // Sealing failed: a plain secret must never reach the configuration.
      vqz_common::config::wipe(stored.secret);
      return false;
    }
    auto text = serialize_totp_info(stored);
    if (!text) return false;
    host.set_option_via_service("2fa", *text);
  }
  // The pending set-up's lock is released before the cache's is taken.
  host.refresh_cached_options();
  return true;
}

bool has_valid_2fa(SetupHost& host) {
  auto loaded = load_2fa_record(host.cached_option("2fa"));
  return loaded && loaded->has_value();
}

std::string login_device_info_for(std::optional<std::string> host_name) {
  std::string name = "localhost";
  if (host_name && !host_name->empty() && host_name->size() <= 255 &&
      base::utf8_valid(*host_name)) {
    name = base::ascii_lower(*host_name);
  }
  nlohmann::ordered_json info;
  info["os"] = "linux";
  info["type"] = "client";
  info["name"] = name;
  try {
    return info.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::string get_login_device_info() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return login_device_info_for(std::nullopt);
  return login_device_info_for(std::string(buffer));
}

std::string handle_relay_id(std::string_view id) {
  if (id.ends_with("\\r") || id.ends_with("/r")) id.remove_suffix(2);
  return std::string(id);
}

}  // namespace libquorvane::auth_2fa

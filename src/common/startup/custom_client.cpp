#include "src/common/startup/custom_client.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "libs/base/atomic_file.h"
#include "libs/base/build_info.h"
#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/builtin_settings.h"
#include "src/common/startup/verification_keys.h"

namespace libquorvane::common {
namespace {

constexpr const char* kCommonTarget = "libquorvane::common";

namespace cfg = vqz_common::config;
namespace ps = vqz_common::config;

std::shared_mutex g_host_mutex;
std::string g_host_name;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

const VendorValues& vendor_values() {
  static const VendorValues values{base::kVendorIdServerIp, base::kVendorHostName,
                                   base::kVendorIdServerKey, base::kCustomClientVerificationKey};
  return values;
}

std::string websocket_host_name() {
  std::shared_lock lock(g_host_mutex);
  return g_host_name;
}

base::Result<void> apply_custom_client_text(std::string_view text,
                                            std::string_view verification_key) {
  if (!base::sodium_ready()) return base::make_error("Failed to dec custom client config");
  auto signed_message = ps::base64_decode(trim(text));
  if (!signed_message) return base::make_error("Failed to decode custom client config");
  auto key = ps::base64_decode(verification_key);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
    return base::make_error("Failed to parse public key of custom client");
  if (signed_message->size() < crypto_sign_BYTES)
    return base::make_error("Failed to dec custom client config");
  std::vector<uint8_t> payload(signed_message->size() - crypto_sign_BYTES);
  unsigned long long payload_len = 0;
  if (crypto_sign_open(payload.data(), &payload_len, signed_message->data(), signed_message->size(),
                       key->data()) != 0)
    return base::make_error("Failed to dec custom client config");
  payload.resize(payload_len);
  nlohmann::json config = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (config.is_discarded() || !config.is_object())
    return base::make_error("Failed to parse custom client config");

  if (auto it = config.find("app-name"); it != config.end()) {
    if (it->is_string()) vqz_common::config::set_app_name(it->get<std::string>());
    config.erase(it);
  }
  auto lookups = common::make_key_lookups();
  if (auto it = config.find("default-settings"); it != config.end()) {
    common::apply_builtin_settings(*it, lookups, false);
    config.erase(it);
  }
  if (auto it = config.find("override-settings"); it != config.end()) {
    common::apply_builtin_settings(*it, lookups, true);
    config.erase(it);
  }
  for (const auto& [k, v] : config.items())
    if (v.is_string()) cfg::custom_client_settings().insert(k, v.get<std::string>());
  return {};
}

std::string custom_client_verification_key() {
  if (auto key = verification_key_from_environment("QUORVANE_CUSTOM_CLIENT_KEY")) return *key;
  return vendor_values().verification_key;
}

std::optional<std::string> read_custom_client_config(const std::filesystem::path& exe_dir) {
  if (exe_dir.empty()) return std::nullopt;
  auto path = exe_dir / "custom.txt";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = base::read_file(path);
  if (!text) return "Failed to read custom client config";
  auto applied = apply_custom_client_text(*text, custom_client_verification_key());
  if (!applied) return applied.error().message();
  return std::nullopt;
}

void install_vendor_defaults() {
  const VendorValues& v = vendor_values();
  {
    std::unique_lock lock(g_host_mutex);
    g_host_name = v.host_name;
  }
  const std::string id_server = v.id_server_ip + ":21116";
  const std::pair<const char*, std::string> defaults[] = {
      {"custom-rendezvous-server", id_server},
      {"relay-server", v.id_server_ip + ":8447"},
      {"key", v.id_server_key},
      {"api-server", ""},
      {"enable-lan-discovery", "N"},
      {"direct-server", "N"},
      {"allow-auto-update", "N"},
      {"allow-remote-config-modification", "Y"},
      {"approve-mode", "password-click"},
      {"verification-method", "use-permanent-password"},
      {"allow-deep-link-server-settings", "N"},
  };
  for (const auto& [k, val] : defaults) cfg::default_settings().insert(k, val);
  for (const char* k :
       {"enable-check-update", "enable-udp-punch", "enable-ipv6-punch", "enable-webrtc"})
    cfg::default_local_settings().insert(k, "N");
  cfg::builtin_settings().insert("internal-support-client", "Y");
  cfg::builtin_settings().insert("register-device", "N");
  cfg::custom_client_settings().insert("disable-installation", "Y");
  cfg::custom_client_settings().insert("disable-tcp-listen", "Y");
  // A permanent password fixed by the build: empty unless a deployment sets one.
  std::string password = base::kBuiltinPermanentPassword;
  if (!password.empty()) {
    cfg::hard_settings().insert("password", password);
    cfg::hard_settings().insert("salt", base::kBuiltinPermanentPasswordSalt);
  }
}

ProcessConfig prepare_process_config(const std::filesystem::path& exe_dir) {
  ProcessConfig out;
  if (auto error = read_custom_client_config(exe_dir))
    out.early_records.push_back({vqz_common::log::Level::kError, kCommonTarget, *error});
  vqz_common::config::set_app_name(kAppName);
  return out;
}

void finish_process_config(ProcessConfig& config) {
  install_vendor_defaults();
  if (auto warning = cfg::builtin_password_warning())
    config.early_records.push_back({vqz_common::log::Level::kWarn, "vqz_common::config", *warning});
}

void write_early_records(const std::vector<EarlyLogRecord>& records) {
  for (const auto& r : records)
    if (vqz_common::log::enabled(r.level, r.target))
      vqz_common::log::write(r.level, r.target, __FILE__, __LINE__, r.message);
}

}  // namespace libquorvane::common

#include "libs/vqz_common/config/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include "libs/base/text_quote.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/config/stored_record.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";
constexpr size_t kSecretLimit = 128;

std::optional<Config> load_config() {
  ConfigStoreScope scope;
  auto loaded = load_record_file<Config>(config_path(""));
  // No identifier is generated, and nothing stored, over a file that could not be read.
  if (!loaded) return std::nullopt;
  Config config = std::move(*loaded);
  if (auto checked = check_password_storage(config); !checked) {
    LOG_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}",
              checked.error().message());
  }
  bool stored = false;
  auto enc = decrypt_text_or_keep(config.enc_id);
  if (enc.decrypted) {
    config.id = enc.text;
  } else if (!config.id.empty() && config.enc_id.empty() &&
             !decrypt_text_or_keep(config.id).decrypted) {
    store_config(config);
    stored = true;
  } else {
    LOG_WARN(kTarget, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto id = gen_id();
      if (!id) {
        LOG_ERROR(kTarget, "Failed to generate new id");
        continue;
      }
      config.id = *id;
      store_config(config);
      stored = true;
      break;
    }
  }
  // A pair generated while the record was being decrypted must reach the file now.
  if (!stored && adopt_cached_key_pair(config)) store_config(config);
  return config;
}

StoredRecord<Config>& record() {
  static StoredRecord<Config> r(load_config, store_config, [] { return config_path(""); });
  return r;
}

}  // namespace

namespace {

FileResult<Config> config_from_table(const toml::table& table) {
  Config c;
  auto bad = [] { return std::unexpected(ConfigFileError(ConfigFileError::Kind::kBadToml)); };
  for (const char* key : {"id", "enc_id", "password", "salt"}) {
    if (table.contains(key) && !table[key].is_string()) return bad();
  }
  c.id = toml_string(table, "id").value_or("");
  c.enc_id = toml_string(table, "enc_id").value_or("");
  c.password = toml_string(table, "password").value_or("");
  c.salt = toml_string(table, "salt").value_or("");
  if (table.contains("key_confirmed")) {
    auto v = toml_bool(table, "key_confirmed");
    if (!v) return bad();
    c.key_confirmed = *v;
  }
  if (table.contains("keys_confirmed")) {
    // One entry of another type drops only that entry.
    auto m = toml_bool_map(table, "keys_confirmed");
    if (!m) return bad();
    c.keys_confirmed = std::move(*m);
  }
  if (table.contains("key_pair")) {
    const toml::array* pair = table["key_pair"].as_array();
    if (!pair || pair->size() != 2) return bad();
    ByteVector* halves[2] = {&c.key_pair.secret_key, &c.key_pair.public_key};
    for (size_t i = 0; i < 2; ++i) {
      const toml::array* half = (*pair)[i].as_array();
      if (!half) return bad();
      for (const auto& el : *half) {
        auto v = el.value_exact<int64_t>();
        if (!v || *v < 0 || *v > 255) return bad();
        halves[i]->push_back(static_cast<uint8_t>(*v));
      }
    }
  }
  return c;
}

}  // namespace

FileResult<Config> Config::from_toml(std::string_view text) {
  auto table = parse_config_text(text);
  if (!table) return std::unexpected(table.error());
  return config_from_table(*table);
}

std::string Config::to_toml() const {
  TomlWriter w;
  w.string("enc_id", enc_id);
  w.string("password", password);
  w.string("salt", salt);
  w.byte_arrays("key_pair", {key_pair.secret_key, key_pair.public_key});
  w.boolean("key_confirmed", key_confirmed);
  w.bool_table("keys_confirmed", keys_confirmed);
  return w.text();
}

std::string Config::debug_string() const {
  std::string hosts;
  for (const auto& [k, v] : keys_confirmed) {
    if (!hosts.empty()) hosts += ", ";
    hosts += fmt::format("{}: {}", base::debug_quote(k), v);
  }
  return fmt::format("Config {{ id: {}, enc_id: {}, key_confirmed: {}, keys_confirmed: {{{}}} }}",
                     base::debug_quote(id), base::debug_quote(enc_id), key_confirmed, hosts);
}

Config load_config_from_file() {
  Config c = load_config_file<Config>(config_path(""));
  LOG_TRACE(kTarget, "{}", c.debug_string());
  return c;
}

void store_config(Config& config) {
  ConfigStoreScope scope;
  Config copy = config;
  if (auto checked = check_password_storage(copy); !checked) {
    LOG_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}",
              checked.error().message());
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !hashed_password_digest(copy.password)) {
    Config disk = load_config_from_file();
    copy.password = reuse_or_encrypt_password(copy.password, disk.password);
    wipe(disk.password);
  }
  auto enc = decrypt_text_or_keep(copy.enc_id);
  if (!(enc.decrypted && enc.text == copy.id))
    copy.enc_id = encrypt_text_or_keep(copy.id, kSecretLimit);
  copy.id.clear();
  if (adopt_cached_key_pair(copy)) config.key_pair = copy.key_pair;
  store_record(copy, "");
  wipe(copy.password);
}

void with_config_read(const std::function<void(const Config&)>& fn) { record().read(fn); }

void with_config_write(const std::function<bool(Config&)>& fn) {
  record().write([&](Config& config) {
    ConfigStoreScope scope;
    bool changed = fn(config);
    // A pair generated inside `fn` has no other way to the file.
    if (adopt_cached_key_pair(config)) changed = true;
    return changed;
  });
}

Config get_config() {
  Config out;
  with_config_read([&](const Config& c) { out = c; });
  return out;
}

bool set_config(Config config) {
  bool changed = false;
  with_config_write([&](Config& c) {
    if (c == config) return false;
    c = std::move(config);
    changed = true;
    return true;
  });
  return changed;
}

bool get_key_confirmed() {
  bool v = false;
  with_config_read([&](const Config& c) { v = c.key_confirmed; });
  return v;
}

void set_key_confirmed(bool confirmed) {
  with_config_write([&](Config& c) {
    if (c.key_confirmed == confirmed) return false;
    c.key_confirmed = confirmed;
    if (!confirmed) c.keys_confirmed.clear();
    return true;
  });
}

bool get_host_key_confirmed(std::string_view host) {
  bool v = false;
  with_config_read([&](const Config& c) {
    auto it = c.keys_confirmed.find(std::string(host));
    v = it != c.keys_confirmed.end() && it->second;
  });
  return v;
}

void set_host_key_confirmed(std::string_view host, bool confirmed) {
  if (get_host_key_confirmed(host) == confirmed) return;
  with_config_write([&](Config& c) {
    c.keys_confirmed[std::string(host)] = confirmed;
    return true;
  });
}

bool is_config_loaded() { return record().loaded(); }

bool is_register_device_disabled() { return builtin_setting_is("register-device", "N"); }
bool is_disable_change_id() { return builtin_setting_is("disable-change-id", "Y"); }
bool is_disable_change_permanent_password() {
  return builtin_setting_is("disable-change-permanent-password", "Y");
}

bool is_service_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

std::filesystem::path ipc_dir(std::uint32_t uid, std::string_view postfix) {
  std::string dir = "/tmp/" + app_name();
  if (is_service_postfix(postfix))
    dir += "-service";
  else
    dir += "-" + std::to_string(uid);
  return dir;
}

std::string ipc_path(std::string_view postfix) {
  return (ipc_dir(static_cast<std::uint32_t>(::geteuid()), postfix) /
          ("ipc" + std::string(postfix)))
      .string();
}

void store_records::forget_config() { record().reset(); }

}  // namespace vqz_common::config

#include "libs/vqz_common/config/config_permanent_password.h"

#include <sodium.h>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/trusted_devices.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";
constexpr const char* kPasswordTarget = "vqz_common::config::permanent_password";
constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
constexpr size_t kInnerLimit = 128;

bool is_digest_text(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("00")) return false;
  auto raw = base64_decode(text.substr(2));
  return raw && raw->size() == 32;
}

// Whether the stored storage ties the salt to itself.
bool binds_salt(const std::string& storage) {
  if (storage.empty()) return false;
  if (hashed_password_digest(storage)) return true;
  if (storage.size() > 1 && storage.starts_with("01")) return true;
  if (storage.size() > 1) {
    auto d = decrypt_text_or_keep(storage);
    return !d.decrypted && !d.should_store;
  }
  return false;
}

}  // namespace

base::Result<void> check_password_storage(Config& config) {
  if (config.password.size() <= 1) return {};
  if (config.password.starts_with("00")) {
    auto d = decrypt_text_or_keep(config.password);
    if (d.decrypted) {
      config.password = std::move(d.text);
      return {};
    }
    if (!d.should_store)
      return base::make_error("Invalid permanent password encrypted hash storage");
    return {};
  }
  auto d = decrypt_v01_text_or_keep(config.password);
  if (!d.decrypted) return {};
  bool ok = is_digest_text(d.text);
  wipe(d.text);
  if (config.salt.empty())
    return base::make_error("Permanent password hash storage requires a non-empty salt");
  if (ok) return {};
  return base::make_error("Invalid permanent password encrypted hash storage");
}

std::string reuse_or_encrypt_password(std::string_view password, std::string_view stored) {
  return reuse_or_encrypt(password, stored, 128);
}

std::vector<uint8_t> hash_permanent_password(std::string_view password, std::string_view salt) {
  (void)base::sodium_ready();
  std::vector<uint8_t> digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_hash_sha256_final(&st, digest.data());
  sodium_memzero(&st, sizeof st);
  return digest;
}

std::string generate_salt() {
  (void)base::sodium_ready();
  std::string salt;
  for (int i = 0; i < 32; ++i) {
    uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    salt.push_back(kSaltAlphabet[r % kSaltAlphabet.size()]);
  }
  return salt;
}

std::pair<std::string, std::string> get_permanent_password_storage_and_salt() {
  std::pair<std::string, std::string> out;
  with_config_read([&](const Config& c) { out = {c.password, c.salt}; });
  return out;
}

std::pair<std::string, std::string> get_builtin_password_and_salt() {
  return {hard_settings().value("password"), hard_settings().value("salt")};
}

bool has_builtin_permanent_password() {
  auto [password, salt] = get_builtin_password_and_salt();
  if (password.empty()) return false;
  return salt.empty() || is_digest_text(password);
}

bool is_permanent_password_storage_usable(std::string_view storage, size_t salt_len) {
  if (storage.empty()) return false;
  if (hashed_password_digest(storage)) return salt_len != 0;
  if (storage.starts_with("01")) {
    auto d = decrypt_v01_text_or_keep(storage);
    if (d.decrypted) {
      wipe(d.text);
      LOG_ERROR(kPasswordTarget,
                "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
  }
  auto d = decrypt_text_or_keep(storage);
  bool usable = !(storage.starts_with("00") && !d.decrypted && !d.should_store);
  wipe(d.text);
  if (!usable)
    LOG_ERROR(kPasswordTarget,
              "Permanent password storage looks encrypted but cannot be decrypted");
  return usable;
}

bool has_permanent_password() {
  auto [storage, salt] = get_permanent_password_storage_and_salt();
  bool out = storage.empty() ? has_builtin_permanent_password()
                             : is_permanent_password_storage_usable(storage, salt.size());
  wipe(storage);
  return out;
}

bool is_builtin_permanent_password_in_use() {
  auto [storage, salt] = get_permanent_password_storage_and_salt();
  bool empty = storage.empty();
  wipe(storage);
  return empty && has_builtin_permanent_password();
}

std::string get_or_create_salt() {
  std::string salt;
  with_config_read([&](const Config& c) { salt = c.salt; });
  if (!salt.empty()) return salt;
  salt = generate_salt();
  set_salt(salt);
  // Another process or thread may have won; answer what is stored.
  std::string stored;
  with_config_read([&](const Config& c) { stored = c.salt; });
  return stored.empty() ? salt : stored;
}

std::string get_permanent_password_salt() {
  auto [storage, salt] = get_permanent_password_storage_and_salt();
  if (!storage.empty()) {
    bool usable = is_permanent_password_storage_usable(storage, salt.size());
    wipe(storage);
    return usable ? get_or_create_salt() : std::string();
  }
  auto [hard_password, hard_salt] = get_builtin_password_and_salt();
  if (!hard_salt.empty()) return is_digest_text(hard_password) ? hard_salt : std::string();
  return get_or_create_salt();
}

void set_salt(std::string salt) {
  with_config_write([&](Config& c) {
    if (c.salt == salt) return false;
    if (binds_salt(c.password)) {
      if (!c.salt.empty()) {
        LOG_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
        return false;
      }
      LOG_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    c.salt = std::move(salt);
    return true;
  });
}

bool set_permanent_password(std::string_view password) {
  if (is_disable_change_permanent_password()) return false;
  auto [hard_password, hard_salt] = get_builtin_password_and_salt();
  if (!password.empty() && !hard_password.empty()) {
    bool match = false;
    if (!hard_salt.empty()) {
      if (is_digest_text(hard_password)) {
        auto expected = base64_decode(std::string_view(hard_password).substr(2));
        auto digest = hash_permanent_password(password, hard_salt);
        match = sodium_memcmp(digest.data(), expected->data(), 32) == 0;
      }
    } else {
      match = password == hard_password;
    }
    if (match) {
      std::string storage;
      with_config_read([&](const Config& c) { storage = c.password; });
      if (storage.empty()) return true;
    }
  }
  // Stays false when the record could not be read and so nothing could be changed.
  bool ok = false;
  with_config_write([&](Config& c) {
    ok = true;
    std::string storage;
    if (!password.empty()) {
      if (c.salt.empty()) c.salt = generate_salt();
      auto digest = hash_permanent_password(password, c.salt);
      std::string inner = "00" + base64_encode(digest);
      wipe(digest);
      std::optional<ByteVector> sealed;
      if (inner.size() <= kInnerLimit)
        sealed = symmetric_crypt(ByteVector(inner.begin(), inner.end()), true);
      wipe(inner);
      if (!sealed) {
        LOG_ERROR(kTarget, "Failed to compute permanent password storage; refusing update");
        ok = false;
        return false;
      }
      storage = "01" + base64_encode(*sealed);
    }
    if (storage == c.password) return false;
    c.password = std::move(storage);
    store_config(c);
    clear_trusted_devices();
    return false;  // stored above, before the trusted devices were cleared
  });
  return ok;
}

base::Result<bool> apply_permanent_password_storage(std::string_view storage,
                                                    std::string_view salt) {
  base::Result<bool> result =
      base::make_error("Failed to read the configuration; permanent password storage not applied");
  with_config_write([&](Config& c) {
    result = false;
    if (!storage.empty() && salt.empty()) {
      result = base::make_error("Refusing to persist permanent password storage without salt");
      return false;
    }
    bool changed = false;
    if (!storage.empty()) {
      if (!hashed_password_digest(storage)) {
        LOG_ERROR(kTarget, "Rejecting non-current permanent password storage sync payload");
        result = base::make_error("Invalid permanent password storage sync payload");
        return false;
      }
      if (c.password == storage && c.salt == salt) return false;
      c.password = std::string(storage);
      c.salt = std::string(salt);
      changed = true;
    } else if (!c.password.empty()) {
      c.password.clear();
      if (!salt.empty()) c.salt = std::string(salt);
      changed = true;
    } else if (!salt.empty() && c.salt != salt) {
      c.salt = std::string(salt);
      changed = true;
    }
    if (changed) {
      store_config(c);
      clear_trusted_devices();
      result = true;
    }
    return false;
  });
  return result;
}

std::optional<std::string> builtin_password_warning() {
  if (hard_settings().value("password").empty()) return std::nullopt;
  return "A built-in permanent password is configured for this build";
}

void warn_if_builtin_password_set() {
  if (auto warning = builtin_password_warning()) LOG_WARN(kTarget, "{}", *warning);
}

}  // namespace vqz_common::config

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/config_file.h"

namespace vqz_common::config {

using ByteVector = std::vector<uint8_t>;

// This device's signing key pair: secret key (64 bytes, seed + public key), public key (32).
struct KeyPair {
  ByteVector secret_key;
  ByteVector public_key;
  bool operator==(const KeyPair&) const = default;
};

// The main record: the device's identity and its permanent password. One TOML file per user
// (application name + ".toml"); `id` is held in memory only, the file carries `enc_id`.
struct Config {
  std::string id;
  std::string enc_id;
  std::string password;
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  bool operator==(const Config&) const = default;
  // Empty when it has no identifier or no secret key.
  bool is_empty() const { return (id.empty() && enc_id.empty()) || key_pair.secret_key.empty(); }

  static FileResult<Config> from_toml(std::string_view text);
  std::string to_toml() const;
  // Field names and values without the password, salt and key pair.
  std::string debug_string() const;
};

// The process-wide record. Readers copy under the read lock; writers change it under the write
// lock and call store_config before they let go. Lock order: CONFIG, then the key-pair cache.
void with_config_read(const std::function<void(const Config&)>& fn);
// `fn` returns whether it changed the record; then the record is stored under the lock.
void with_config_write(const std::function<bool(Config&)>& fn);

// Writes the record (encrypting id and password first); failures are logged, not returned.
// Callers hold the write lock and pass the locked record; a key pair generated during the
// store (machines without an identifier) is put into it and written with it.
void store_config(Config& config);

// Reads the file afresh (no CONFIG involved).
Config load_config_from_file();

Config get_config();
// Replaces the whole record when any field differs; true when it did.
bool set_config(Config config);

bool get_key_confirmed();
void set_key_confirmed(bool confirmed);
bool get_host_key_confirmed(std::string_view host);
void set_host_key_confirmed(std::string_view host, bool confirmed);

// False while the file exists but could not be read: the record then reads as the defaults and
// nothing is stored over the file.
bool is_config_loaded();

bool is_register_device_disabled();
bool is_disable_change_id();
bool is_disable_change_permanent_password();

// "_service" and every postfix that begins with "_uinput_" (that one included): the root
// service's channels, which sit in the shared directory and check their peers.
bool is_service_postfix(std::string_view postfix);
// The folder of a channel's socket: "/tmp/<app>-service" for the service postfixes, else
// "/tmp/<app>-<uid>".
std::filesystem::path ipc_dir(std::uint32_t uid, std::string_view postfix);
// The local IPC socket of a channel for the effective uid of this process, as text:
// ipc_dir(euid, postfix) joined with "ipc" followed by the postfix.
std::string ipc_path(std::string_view postfix);

}  // namespace vqz_common::config

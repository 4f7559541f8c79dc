#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_settings.h"

namespace vqz_common::config {

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain in memory, encrypted in the file
  bool operator==(const Socks5Server&) const = default;
};

// The second record (application name + "2.toml"): what is set after installation.
struct Config2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;       // plain in memory, encrypted in the file
  std::string trusted_devices;  // the encrypted list text, as stored
  std::optional<Socks5Server> socks;
  StringMap options;

  bool operator==(const Config2&) const = default;

  static FileResult<Config2> from_toml(std::string_view text);
  // As stored: secrets exactly as they are in the record.
  std::string to_toml() const;
};

// Reads the file as it is (secrets still in their stored form).
Config2 load_config2();
// Writes the record, keeping the stored encrypted text of an unchanged secret.
void store_config2(const Config2& config);

// The process-wide record (secrets decrypted). `fn` of the write form returns whether it
// changed the record; it is then stored under the lock.
void with_config2_read(const std::function<void(const Config2&)>& fn);
void with_config2_write(const std::function<bool(Config2&)>& fn);

Config2 get_config2();
// As is_config_loaded (config.h), for this record.
bool is_config2_loaded();
// Replaces the whole record when it differs (options compared as a set of pairs, whatever the
// insertion order), comparing and storing under the write lock; true when it did.
// config2_get/config2_set (config_sync.h) forward here.
bool set_config2(Config2 config);

int32_t get_nat_type();
void set_nat_type(int32_t nat_type);
// Never below 3.
int32_t get_serial();
std::string get_unlock_pin();
void set_unlock_pin(std::string pin);
bool is_unlock_pin_disabled();

// The measured latencies of the rendezvous servers; the fastest becomes the stored server.
void set_rendezvous_server(std::string host, int64_t latency);
void reset_online();
inline void update_latency(std::string host, int64_t latency) {
  set_rendezvous_server(std::move(host), latency);
}
inline void reset_server_latencies() { reset_online(); }

}  // namespace vqz_common::config

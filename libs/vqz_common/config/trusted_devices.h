#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"

namespace vqz_common::config {

// A controlling device that passed two-factor login and asked to be trusted. An entry expires
// 90 days after `time`.
struct TrustedDevice {
  std::vector<uint8_t> hwid;  // the key of the list
  int64_t time = 0;           // when recorded, ms since the epoch
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const TrustedDevice&) const = default;
};

// Longest JSON text of the list that is stored.
inline constexpr std::size_t kTrustedDevicesMaxJson = 1024 * 1024;

// Expiry is measured against `clock` in each of these.
// The list without expired entries. Read from Config2 once (expired entries found there are
// removed from the file), then answered from memory until Config2 holds another text (a
// configuration sync replaced it).
std::vector<TrustedDevice> get_trusted_devices(const base::Clock& clock = base::system_clock());
// Stores the list without its expired entries; a list whose JSON exceeds 1 MiB is refused.
void set_trusted_devices(std::vector<TrustedDevice> devices,
                         const base::Clock& clock = base::system_clock());
// Replaces any entry of the same hwid and appends the device at the end.
void add_trusted_device(TrustedDevice device, const base::Clock& clock = base::system_clock());
void remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids,
                            const base::Clock& clock = base::system_clock());
// Empties the list, cache included. Every change of the permanent password storage calls it
// with the Config write lock held, so it must never take that lock (Config2, then the cache).
void clear_trusted_devices();

// Compact JSON of the current list (not encrypted), "" when it cannot be written.
std::string get_trusted_devices_json(const base::Clock& clock = base::system_clock());
// Reads the stored JSON form: an array whose elements are objects with the five keys (any order,
// unknown keys skipped) or arrays of the five values in field order; hwid as a string or an
// array of bytes. nullopt for any fault (a key twice, a missing key, a wrong type).
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);
// Compact JSON: an array of {"hwid":[bytes],"time","id","name","platform"}.
std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);

// Whether an entry recorded at `time_ms` has expired at `now_ms` (a clock before 1970 counts
// as 0); exactly 90 days old is not expired.
bool trusted_device_expired(int64_t time_ms, int64_t now_ms);

}  // namespace vqz_common::config

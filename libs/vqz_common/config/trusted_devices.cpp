#include "libs/vqz_common/config/trusted_devices.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";
constexpr int64_t kMaxAgeMs = 7'776'000'000;  // 90 days

int64_t now_ms(const base::Clock& clock) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : ms;
}

// The list as this process knows it, and the stored text it came from, so a read-modify-write
// can tell whether someone else stored in between.
struct Cache {
  std::shared_mutex mutex;
  std::vector<TrustedDevice> devices;
  std::string stored;
  bool synced = false;
};

Cache& cache() {
  static Cache c;
  return c;
}

bool drop_expired(std::vector<TrustedDevice>& devices, const base::Clock& clock) {
  int64_t now = now_ms(clock);
  auto before = devices.size();
  std::erase_if(devices,
                [now](const TrustedDevice& d) { return trusted_device_expired(d.time, now); });
  return devices.size() != before;
}

// nlohmann keeps the last of two equal keys; a stored list with a key twice is rejected.
std::optional<nlohmann::json> parse_rejecting_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event,
                                             nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  auto json = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (json.is_discarded() || duplicate) return std::nullopt;
  return json;
}

std::optional<std::vector<uint8_t>> read_hwid(const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  if (!v.is_array()) return std::nullopt;
  std::vector<uint8_t> out;
  for (const auto& b : v) {
    if (!b.is_number_integer()) return std::nullopt;
    if (b.is_number_unsigned() ? b.get<uint64_t>() > 255
                               : (b.get<int64_t>() < 0 || b.get<int64_t>() > 255)) {
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(b.get<int64_t>()));
  }
  return out;
}

std::optional<int64_t> read_time(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> read_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<TrustedDevice> read_device(const nlohmann::json& v) {
  const nlohmann::json *hwid, *time, *id, *name, *platform;
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    hwid = &v[0], time = &v[1], id = &v[2], name = &v[3], platform = &v[4];
  } else if (v.is_object()) {
    auto field = [&](const char* key) -> const nlohmann::json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    hwid = field("hwid"), time = field("time"), id = field("id"), name = field("name"),
    platform = field("platform");
    if (!hwid || !time || !id || !name || !platform) return std::nullopt;
  } else {
    return std::nullopt;
  }
  TrustedDevice d;
  auto h = read_hwid(*hwid);
  auto t = read_time(*time);
  auto i = read_text(*id), n = read_text(*name), p = read_text(*platform);
  if (!h || !t || !i || !n || !p) return std::nullopt;
  d.hwid = std::move(*h);
  d.time = *t;
  d.id = std::move(*i);
  d.name = std::move(*n);
  d.platform = std::move(*p);
  return d;
}

// Any fault in the text makes the whole list empty.
std::vector<TrustedDevice> parse_list(const std::string& text) {
  return trusted_devices_from_json(text).value_or(std::vector<TrustedDevice>{});
}

struct Snapshot {
  std::vector<TrustedDevice> devices;
  std::string stored;  // the Config2 text these devices came from
  bool from_cache = false;
  bool decrypted = false;
  bool needs_store = false;
};

Snapshot read_snapshot(const base::Clock& clock) {
  Snapshot snap;
  // The cached list answers only while Config2 still holds the text it came from: the
  // configuration sync replaces Config2 as a whole and then brings another list. Config2 is read
  // first, so the cache lock is never held while it is.
  with_config2_read([&](const Config2& c) { snap.stored = c.trusted_devices; });
  {
    std::shared_lock lock(cache().mutex);
    if (cache().synced && cache().stored == snap.stored) {
      snap.devices = cache().devices;
      snap.from_cache = true;
      // Entries that expired since they were cached leave every answer too; the file loses them
      // at the next store.
      drop_expired(snap.devices, clock);
      return snap;
    }
  }
  auto plain = config::decrypt_str_or_original(snap.stored, "00");
  if (!plain.decrypted) return snap;
  snap.decrypted = true;
  snap.devices = parse_list(plain.text);
  bool removed = drop_expired(snap.devices, clock);
  snap.needs_store = plain.should_store || removed;
  return snap;
}

enum class Commit { kStored, kTooLarge, kConflict };

// Stores `devices`; with `expected`, only when Config2 still holds that text (otherwise another
// writer came first and the caller starts over from its result).
Commit commit(std::vector<TrustedDevice> devices, const std::string* expected,
              const base::Clock& clock) {
  drop_expired(devices, clock);
  std::string json = trusted_devices_to_json(devices);
  if (json.size() > kTrustedDevicesMaxJson) {
    LOG_ERROR(kTarget, "Trusted devices too large: {}", json.size());
    return Commit::kTooLarge;
  }
  // Sealing may need the key pair; it happens before the Config2 lock is taken.
  std::string sealed = config::encrypt_str_or_original(json, kTrustedDevicesMaxJson);
  Commit result = Commit::kStored;
  with_config2_write([&](Config2& c) {
    if (expected && c.trusted_devices != *expected) {
      result = Commit::kConflict;
      return false;
    }
    c.trusted_devices = sealed;
    std::unique_lock lock(cache().mutex);
    cache().devices = std::move(devices);
    cache().stored = sealed;
    cache().synced = true;
    return true;
  });
  return result;
}

void invalidate_cache() {
  std::unique_lock lock(cache().mutex);
  cache().synced = false;
}

// Read, change and store as one step: a concurrent store (a password change clearing the
// list, another add) is never overwritten by a list computed before it.
template <class Change>
void read_modify_write(Change change, const base::Clock& clock) {
  while (true) {
    Snapshot snap = read_snapshot(clock);
    change(snap.devices);
    if (commit(std::move(snap.devices), &snap.stored, clock) != Commit::kConflict) return;
    invalidate_cache();
  }
}

}  // namespace

void clear_trusted_devices() { set_trusted_devices({}, base::system_clock()); }

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  auto json = parse_rejecting_duplicates(text);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<TrustedDevice> out;
  for (const auto& element : *json) {
    auto d = read_device(element);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

bool trusted_device_expired(int64_t time_ms, int64_t now_ms) {
  if (now_ms < 0) now_ms = 0;
  // time + 90 days < now, without overflow for any stored time.
  return time_ms < now_ms - kMaxAgeMs;
}

std::vector<TrustedDevice> get_trusted_devices(const base::Clock& clock) {
  Snapshot snap = read_snapshot(clock);
  if (snap.from_cache || !snap.decrypted) return snap.devices;
  if (snap.needs_store) {
    if (commit(snap.devices, &snap.stored, clock) == Commit::kConflict) {
      invalidate_cache();
      return read_snapshot(clock).devices;
    }
    return snap.devices;
  }
  // Cache what was read unless another writer stored in the meantime; a cached list of another
  // text is one that Config2 no longer holds.
  with_config2_read([&](const Config2& c) {
    if (c.trusted_devices != snap.stored) return;
    std::unique_lock lock(cache().mutex);
    if (cache().synced && cache().stored == snap.stored) return;
    cache().devices = snap.devices;
    cache().stored = snap.stored;
    cache().synced = true;
  });
  return snap.devices;
}

void set_trusted_devices(std::vector<TrustedDevice> devices, const base::Clock& clock) {
  commit(std::move(devices), nullptr, clock);
}

void add_trusted_device(TrustedDevice device, const base::Clock& clock) {
  read_modify_write(
      [&](std::vector<TrustedDevice>& devices) {
        std::erase_if(devices, [&](const TrustedDevice& d) { return d.hwid == device.hwid; });
        devices.push_back(device);
      },
      clock);
}

void remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids,
                            const base::Clock& clock) {
  read_modify_write(
      [&](std::vector<TrustedDevice>& devices) {
        std::erase_if(devices, [&](const TrustedDevice& d) {
          for (const auto& h : hwids) {
            if (d.hwid == h) return true;
          }
          return false;
        });
      },
      clock);
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json entry;
    entry["hwid"] = d.hwid;
    entry["time"] = d.time;
    entry["id"] = d.id;
    entry["name"] = d.name;
    entry["platform"] = d.platform;
    list.push_back(std::move(entry));
  }
  // Names come from peers; text that is not UTF-8 is replaced rather than failing the list.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string get_trusted_devices_json(const base::Clock& clock) {
  try {
    return trusted_devices_to_json(get_trusted_devices(clock));
  } catch (const std::exception&) {
    return {};
  }
}

void store_records::forget_trusted_devices() {
  std::unique_lock lock(cache().mutex);
  cache().devices.clear();
  cache().stored.clear();
  cache().synced = false;
}

}  // namespace vqz_common::config

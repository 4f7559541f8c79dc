#include "libs/vqz_common/config/config2.h"

#include <limits>
#include <map>
#include <mutex>

#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/config/stored_record.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";
constexpr size_t kSecretLimit = 128;

struct Latencies {
  std::mutex mutex;
  // Insertion order is the iteration order, so ties go to the first server measured.
  std::vector<std::pair<std::string, int64_t>> table;
};

Latencies& latencies() {
  static Latencies l;
  return l;
}

std::optional<std::string> lenient_string(const toml::node* node) {
  if (!node) return std::nullopt;
  if (auto v = node->value_exact<std::string>()) return *v;
  return std::nullopt;
}

std::optional<Config2> load_process_config2() {
  auto loaded = load_record_file<Config2>(config_path("2"));
  if (!loaded) return std::nullopt;
  Config2 c = std::move(*loaded);
  bool rewrite = false;
  if (c.socks) {
    auto d = decrypt_text_or_keep(c.socks->password);
    c.socks->password = d.text;
    rewrite |= d.should_store;
  }
  auto pin = decrypt_text_or_keep(c.unlock_pin);
  c.unlock_pin = pin.text;
  rewrite |= pin.should_store;
  if (rewrite) store_config2(c);
  return c;
}

StoredRecord<Config2>& record() {
  static StoredRecord<Config2> r(
      load_process_config2, [](Config2& c) { store_config2(c); }, [] { return config_path("2"); });
  return r;
}

}  // namespace

namespace {

FileResult<Config2> config2_from_table(const toml::table& table) {
  Config2 c;
  c.rendezvous_server = toml_string(table, "rendezvous_server").value_or("");
  c.nat_type = toml_i32(table, "nat_type").value_or(0);
  c.serial = toml_i32(table, "serial").value_or(0);
  c.unlock_pin = toml_string(table, "unlock_pin").value_or("");
  c.trusted_devices = toml_string(table, "trusted_devices").value_or("");
  if (const toml::node* socks = table.get("socks")) {
    Socks5Server s;
    if (const toml::table* t = socks->as_table()) {
      s.proxy = lenient_string(t->get("proxy")).value_or("");
      s.username = lenient_string(t->get("username")).value_or("");
      s.password = lenient_string(t->get("password")).value_or("");
    } else if (const toml::array* a = socks->as_array(); a && a->size() <= 3) {
      // By position, each value as lenient as under its key in the table form.
      std::string* fields[3] = {&s.proxy, &s.username, &s.password};
      for (size_t i = 0; i < a->size(); ++i) *fields[i] = lenient_string(a->get(i)).value_or("");
    } else {
      return std::unexpected(ConfigFileError(ConfigFileError::Kind::kBadToml));
    }
    c.socks = std::move(s);
  }
  // One value of another type drops that entry only.
  if (auto options = toml_string_map(table, "options"))
    c.options = StringMap(options->begin(), options->end());
  return c;
}

}  // namespace

FileResult<Config2> Config2::from_toml(std::string_view text) {
  auto table = parse_config_text(text);
  if (!table) return std::unexpected(table.error());
  return config2_from_table(*table);
}

std::string Config2::to_toml() const {
  TomlWriter w;
  w.string("rendezvous_server", rendezvous_server);
  w.integer("nat_type", nat_type);
  w.integer("serial", serial);
  w.string("unlock_pin", unlock_pin);
  w.string("trusted_devices", trusted_devices);
  if (socks) {
    w.table("socks");
    w.string("proxy", socks->proxy);
    w.string("username", socks->username);
    w.string("password", socks->password);
  }
  w.string_table("options", options);
  return w.text();
}

Config2 load_config2() { return load_config_file<Config2>(config_path("2")); }

void store_config2(const Config2& config) {
  Config2 copy = config;
  Config2 disk = load_config2();
  if (copy.socks) {
    std::string stored = disk.socks ? disk.socks->password : std::string();
    copy.socks->password = reuse_or_encrypt(copy.socks->password, stored, kSecretLimit);
  }
  copy.unlock_pin = reuse_or_encrypt(copy.unlock_pin, disk.unlock_pin, kSecretLimit);
  store_record(copy, "2");
}

// Sealing may need the key pair, which must not be generated under the record's lock.
void with_config2_read(const std::function<void(const Config2&)>& fn) {
  if (!record().loaded()) (void)get_uuid();
  record().read(fn);
}

void with_config2_write(const std::function<bool(Config2&)>& fn) {
  (void)get_uuid();
  record().write(fn);
}

Config2 get_config2() {
  Config2 out;
  with_config2_read([&](const Config2& c) { out = c; });
  return out;
}

bool is_config2_loaded() { return record().loaded(); }

bool set_config2(Config2 config) {
  bool changed = false;
  with_config2_write([&](Config2& c) {
    if (c == config) return false;
    c = std::move(config);
    changed = true;
    return true;
  });
  return changed;
}

int32_t get_nat_type() {
  int32_t v = 0;
  with_config2_read([&](const Config2& c) { v = c.nat_type; });
  return v;
}

void set_nat_type(int32_t nat_type) {
  with_config2_write([&](Config2& c) {
    if (c.nat_type == nat_type) return false;
    c.nat_type = nat_type;
    return true;
  });
}

int32_t get_serial() {
  int32_t v = 0;
  with_config2_read([&](const Config2& c) { v = c.serial; });
  return v < 4 ? 3 : v;
}

bool is_unlock_pin_disabled() { return builtin_setting_is("disable-unlock-pin", "Y"); }

std::string get_unlock_pin() {
  if (is_unlock_pin_disabled()) return {};
  std::string v;
  with_config2_read([&](const Config2& c) { v = c.unlock_pin; });
  return v;
}

void set_unlock_pin(std::string pin) {
  if (is_unlock_pin_disabled()) return;
  with_config2_write([&](Config2& c) {
    if (c.unlock_pin == pin) return false;
    c.unlock_pin = std::move(pin);
    return true;
  });
}

void set_rendezvous_server(std::string host, int64_t latency) {
  Latencies& l = latencies();
  std::string chosen;
  std::string table_text;
  {
    std::lock_guard lock(l.mutex);
    auto it = std::find_if(l.table.begin(), l.table.end(),
                           [&](const auto& e) { return e.first == host; });
    if (it != l.table.end())
      it->second = latency;
    else
      l.table.emplace_back(host, latency);
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const auto& [h, v] : l.table) {
      if (v > 0 && v < best) {
        best = v;
        chosen = h;
      }
    }
    for (const auto& [h, v] : l.table) table_text += fmt::format("({}, {}) ", h, v);
  }
  if (chosen.empty()) return;
  with_config2_write([&](Config2& c) {
    if (c.rendezvous_server == chosen) return false;
    LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", chosen);
    LOG_DEBUG(kTarget, "{}", table_text);
    c.rendezvous_server = chosen;
    return true;
  });
}

void reset_online() {
  std::lock_guard lock(latencies().mutex);
  latencies().table.clear();
}

void store_records::forget_config2() {
  record().reset();
  reset_online();
}

}  // namespace vqz_common::config

#include "libs/vqz_common/config/config_local.h"

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/config/stored_record.h"

namespace vqz_common::config {

namespace {

StoredRecord<LocalConfig>& record() {
  static StoredRecord<LocalConfig> r(
      [] { return load_record_file<LocalConfig>(config_path("_local")); },
      [](LocalConfig& c) { store_local_config(c); }, [] { return config_path("_local"); });
  return r;
}

std::atomic<RendezvousServerTest> g_server_test{nullptr};

void read_local(const std::function<void(const LocalConfig&)>& fn) { record().read(fn); }

void write_local(const std::function<bool(LocalConfig&)>& fn) { record().write(fn); }

std::optional<std::array<int32_t, 4>> read_size(const toml::table& table) {
  const toml::array* a = table["size"].as_array();
  if (!a || a->size() != 4) return std::nullopt;
  std::array<int32_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto v = (*a)[i].value_exact<int64_t>();
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
      return std::nullopt;
    out[i] = static_cast<int32_t>(*v);
  }
  return out;
}

}  // namespace

namespace {

FileResult<LocalConfig> local_config_from_table(const toml::table& table) {
  LocalConfig c;
  c.remote_id = toml_string(table, "remote_id").value_or("");
  c.kb_layout_type = toml_string(table, "kb_layout_type").value_or("");
  c.size = read_size(table).value_or(std::array<int32_t, 4>{0, 0, 0, 0});
  c.fav = toml_string_array(table, "fav").value_or(std::vector<std::string>{});
  // One value of another type drops that entry only.
  if (auto m = toml_string_map(table, "options")) c.options = StringMap(m->begin(), m->end());
  if (auto m = toml_string_map(table, "ui_flutter")) c.ui_flutter = StringMap(m->begin(), m->end());
  return c;
}

}  // namespace

FileResult<LocalConfig> LocalConfig::from_toml(std::string_view text) {
  auto table = parse_config_text(text);
  if (!table) return std::unexpected(table.error());
  return local_config_from_table(*table);
}

std::string LocalConfig::to_toml() const {
  TomlWriter w;
  w.string("remote_id", remote_id);
  w.string("kb_layout_type", kb_layout_type);
  w.integer_array("size", {size[0], size[1], size[2], size[3]});
  w.string_array("fav", fav);
  w.string_table("options", options);
  w.string_table("ui_flutter", ui_flutter);
  return w.text();
}

LocalConfig load_local_config() { return load_config_file<LocalConfig>(config_path("_local")); }

void store_local_config(const LocalConfig& config) { store_record(config, "_local"); }

std::string get_local_option(std::string_view key) {
  std::string out;
  read_local([&](const LocalConfig& c) {
    out = get_option_layered(override_local_settings(), c.options, default_local_settings(), key)
              .value_or("");
  });
  return out;
}

void set_local_option(std::string key, std::string value) {
  bool keep = is_option_can_save(override_local_settings(), key, default_local_settings(), value);
  write_local([&](LocalConfig& c) {
    if (!keep) return c.options.erase(key) > 0;
    if (key == "lang" && value == "default") {
      c.options.insert_or_assign(key, "");
      return true;
    }
    if (value.empty()) return c.options.erase(key) > 0;
    auto it = c.options.find(key);
    if (it != c.options.end() && it->second == value) return false;
    c.options.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

std::string get_remote_id() {
  std::string v;
  read_local([&](const LocalConfig& c) { v = c.remote_id; });
  return v;
}

void set_remote_id(std::string id) {
  write_local([&](LocalConfig& c) {
    if (c.remote_id == id) return false;
    c.remote_id = std::move(id);
    return true;
  });
}

std::array<int32_t, 4> get_size() {
  std::array<int32_t, 4> v{};
  read_local([&](const LocalConfig& c) { v = c.size; });
  return v;
}

void set_size(int32_t x, int32_t y, int32_t width, int32_t height) {
  write_local([&](LocalConfig& c) {
    std::array<int32_t, 4> next{x, y, width, height};
    if (c.size == next) return false;
    if (width < 300 || height < 300) return false;
    c.size = next;
    return true;
  });
}

std::vector<std::string> get_fav() {
  std::vector<std::string> v;
  read_local([&](const LocalConfig& c) { v = c.fav; });
  return v;
}

void set_fav(std::vector<std::string> fav) {
  write_local([&](LocalConfig& c) {
    if (c.fav == fav) return false;
    c.fav = std::move(fav);
    return true;
  });
}

std::string get_kb_layout_type() {
  std::string v;
  read_local([&](const LocalConfig& c) { v = c.kb_layout_type; });
  return v;
}

void set_rendezvous_server_test(RendezvousServerTest test) { g_server_test.store(test); }

std::string get_option_normalized(std::string_view key) {
  std::string value = get_local_option(key);
  if (key == "lang") {
    if (value == "pt" || value == "br") return "pt-br";
    return value;
  }
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") &&
      value.empty()) {
    RendezvousServerTest test = g_server_test.load();
    bool family = test && test(get_rendezvous_server());
    if (!family) return "N";
  }
  return value;
}

void store_records::forget_local_config() { record().reset(); }

}  // namespace vqz_common::config

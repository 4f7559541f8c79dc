#include "libs/vqz_common/config/config_sync.h"

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/config/stored_record.h"

namespace vqz_common::config {
namespace {

constexpr std::string_view kStatusSuffix = "_status";

StoredRecord<Status>& status_record() {
  static StoredRecord<Status> r([] { return load_record_file<Status>(config_path(kStatusSuffix)); },
                                [](Status& status) { store_record(status, kStatusSuffix); },
                                [] { return config_path(kStatusSuffix); });
  return r;
}

}  // namespace

// One implementation serves both names: the store's own and the one the configuration sync
// uses.
Config2 config2_get() { return get_config2(); }

bool config2_set(Config2 config) { return set_config2(std::move(config)); }

namespace {

FileResult<Status> status_from_table(const toml::table& table) {
  Status status;
  if (auto values = toml_string_map(table, "values")) {
    status.values = StringMap(values->begin(), values->end());
  }
  return status;
}

}  // namespace

FileResult<Status> Status::from_toml(std::string_view text) {
  auto table = parse_config_text(text);
  if (!table) return std::unexpected(table.error());
  return status_from_table(*table);
}

std::string Status::to_toml() const {
  TomlWriter writer;
  writer.string_table("values", values);
  return writer.text();
}

std::string get_status_value(std::string_view key) {
  return status_record().read([&](const Status& status) {
    auto it = status.values.find(std::string(key));
    return it == status.values.end() ? std::string() : it->second;
  });
}

void set_status_value(std::string key, std::string value) {
  status_record().write([&](Status& status) {
    // An unset key reads as "", so setting "" changes nothing.
    auto it = status.values.find(key);
    if ((it == status.values.end() ? std::string() : it->second) == value) return false;
    status.values.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

bool is_websocket_allowed() { return get_option("allow-websocket") == "Y"; }

void store_records::forget_status() { status_record().reset(); }

}  // namespace vqz_common::config

#include "libs/vqz_common/config/config_sync.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_toml.h"

namespace vqz_common::config {
namespace {

constexpr std::string_view kStatusSuffix = "_status";

struct StatusStore {
  std::shared_mutex mutex;
  std::optional<Status> status;
};

StatusStore& status_store() {
  static StatusStore store;
  return store;
}

// Called with the write lock held.
Status& loaded(StatusStore& store) {
  if (!store.status) store.status = load_config_file<Status>(config_path(kStatusSuffix));
  return *store.status;
}

}  // namespace

// One implementation serves both names: the store's own and the one the configuration sync
// uses.
Config2 config2_get() { return get_config2(); }

bool config2_set(Config2 config) { return set_config2(std::move(config)); }

FileResult<Status> Status::from_toml(const toml::table& table) {
  Status status;
  if (auto values = toml_string_map(table, "values")) {
    status.values = StringMap(values->begin(), values->end());
  }
  return status;
}

std::string Status::to_toml() const {
  TomlWriter writer;
  writer.string_table("values", values);
  return writer.text();
}

std::string get_status_value(std::string_view key) {
  auto& store = status_store();
  {
    std::shared_lock lock(store.mutex);
    if (store.status) {
      auto it = store.status->values.find(std::string(key));
      return it == store.status->values.end() ? std::string() : it->second;
    }
  }
  std::unique_lock lock(store.mutex);
  const auto& values = loaded(store).values;
  auto it = values.find(std::string(key));
  return it == values.end() ? std::string() : it->second;
}

void set_status_value(std::string key, std::string value) {
  if (get_status_value(key) == value) return;
  auto& store = status_store();
  std::unique_lock lock(store.mutex);
  Status& status = loaded(store);
  status.values[std::move(key)] = std::move(value);
  store_record(status, kStatusSuffix);
}

bool is_websocket_allowed() { return get_option("allow-websocket") == "Y"; }

void reset_status_for_test() {
  std::unique_lock lock(status_store().mutex);
  status_store().status.reset();
}

}  // namespace vqz_common::config

#include "libs/vqz_common/config/machine_id.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common";
constexpr int kMaxFailureLogs = 30;

std::mutex g_mutex;
std::optional<std::vector<uint8_t>> g_cell;
std::atomic<int> g_failure_logs{0};

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

base::Result<std::string> read_machine_id() {
  std::string last_error = "no machine id";
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    auto text = base::read_file(path);
    if (!text) {
      last_error = text.error().message();
      continue;
    }
    std::string id = trim(*text);
    // An empty identifier would key every secret with zeros.
    if (id.empty()) {
      last_error = std::string(path) + " is empty";
      continue;
    }
    return id;
  }
  return base::make_error(last_error, base::ErrorKind::kNotFound);
}

std::vector<uint8_t> get_uuid() {
  {
    std::lock_guard lock(g_mutex);
    if (g_cell) return *g_cell;
  }
  auto id = read_machine_id();
  if (id) {
    std::lock_guard lock(g_mutex);
    if (!g_cell) g_cell = std::vector<uint8_t>(id->begin(), id->end());
    return *g_cell;
  }
  if (g_failure_logs.fetch_add(1) < kMaxFailureLogs)
    LOG_ERROR(kTarget, "Failed to get machine uid: {}", id.error().message());
  else
    g_failure_logs.store(kMaxFailureLogs);
  return config::get_key_pair().public_key;
}

void store_records::forget_machine_id() {
  std::lock_guard lock(g_mutex);
  g_cell.reset();
  g_failure_logs = 0;
}

}  // namespace vqz_common::config

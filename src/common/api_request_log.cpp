#include "src/common/api_request_log.h"

#include <array>
#include <memory>
#include <mutex>

#include "libs/base/clock.h"
#include "src/common/http_client_url.h"

namespace libquorvane::common {

namespace {

using Gates = std::array<std::unique_ptr<vqz_common::runtime::RateLimitGate>,
                         static_cast<std::size_t>(ApiLogLine::kCount)>;

struct GateTable {
  std::mutex mutex;
  Gates gates;
  const base::Clock* clock = &base::system_clock();
};

GateTable& table() {
  static GateTable t;
  return t;
}

}  // namespace

vqz_common::runtime::GateAnswer api_log_gate(ApiLogLine line, std::string_view url) {
  if (!is_heartbeat_url(url)) return {true, 1};
  vqz_common::runtime::RateLimitGate* gate = nullptr;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto& slot = t.gates[static_cast<std::size_t>(line)];
    if (!slot)
      slot = std::make_unique<vqz_common::runtime::RateLimitGate>(kApiLogInterval, *t.clock);
    gate = slot.get();
  }
  return vqz_common::runtime::interval_elapsed(*gate);
}

// Declared in api_request_test_support.h only.
void reset_api_log_gates_for_test(const base::Clock& clock) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  for (auto& g : t.gates) g.reset();
  t.clock = &clock;
}

}  // namespace libquorvane::common

#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "libs/base/clock.h"

namespace vqz_common::runtime {

struct GateAnswer {
  bool opened = false;
  // Calls since the previous opening, this one included; meaningful only when opened.
  std::uint64_t repeats = 0;
};

// One gate per call site that would otherwise flood the log:
//   static RateLimitGate gate{std::chrono::seconds(60)};
//   if (auto [opened, repeats] = interval_elapsed(gate); opened) LOG_WARN(...);
// It lives for the whole process; the first call always opens it.
class RateLimitGate {
 public:
  explicit RateLimitGate(std::chrono::nanoseconds interval,
                         const base::Clock& clock = base::system_clock())
      : interval_(interval), clock_(&clock) {}
  RateLimitGate(const RateLimitGate&) = delete;
  RateLimitGate& operator=(const RateLimitGate&) = delete;

 private:
  friend GateAnswer interval_elapsed(RateLimitGate& gate);

  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
  const std::chrono::nanoseconds interval_;
  const base::Clock* clock_;
};

// Counts this call and opens the gate when its interval has passed since it last opened. Among
// concurrent callers exactly one sees the opening and the full count.
GateAnswer interval_elapsed(RateLimitGate& gate);

}  // namespace vqz_common::runtime

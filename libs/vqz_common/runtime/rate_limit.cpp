#include "libs/vqz_common/runtime/rate_limit.h"

namespace vqz_common::runtime {

GateAnswer interval_elapsed(RateLimitGate& gate) {
  std::lock_guard lock(gate.mutex_);
  ++gate.count_;
  if (gate.last_) {
    auto now = gate.clock_->now();
    // A clock that reads earlier than the last opening counts as no time passed.
    auto elapsed = now > *gate.last_ ? now - *gate.last_ : std::chrono::steady_clock::duration(0);
    if (elapsed < gate.interval_) return {false, 0};
  }
  gate.last_ = gate.clock_->now();
  GateAnswer answer{true, gate.count_};
  gate.count_ = 0;
  return answer;
}

}  // namespace vqz_common::runtime

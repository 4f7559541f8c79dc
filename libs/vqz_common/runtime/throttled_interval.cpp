/*
 * Keeps two instants: the next due time, which poll() moves along the period's grid with every
 * tick it consumes, and the earliest allowed delivery, which it moves only on delivering; tick()
 * sleeps and then polls.
 */
#include "libs/vqz_common/runtime/throttled_interval.h"

#include <algorithm>
#include <chrono>

namespace vqz_common::runtime {

ThrottledInterval::ThrottledInterval(TimeSource& time, duration period, time_point first_tick_at)
    : time_(time) {
  reset(period, first_tick_at);
}

ThrottledInterval::ThrottledInterval(TimeSource& time, duration period)
    : ThrottledInterval(time, period, time.now() + period) {}

void ThrottledInterval::reset(duration period, time_point first_tick_at) {
  period_ = std::max(period, duration(1));
  min_gap_ = std::chrono::duration_cast<duration>(
      std::chrono::duration<double, duration::period>(static_cast<double>(period_.count()) * 0.9));
  next_due_ = first_tick_at;
  next_allowed_ = first_tick_at;
}

bool ThrottledInterval::poll(time_point now) {
  if (now < next_due_) return false;
  const bool deliver = now >= next_allowed_;
  // With a 30 s period and a tick due at 30 s, a poll at 100 s sets this to 127 s and the due time
  // to 120 s, so the tick at 120 s is swallowed.
  if (deliver) next_allowed_ = now + min_gap_;
  // Every tick due by now is consumed here: the first one delivered (when allowed), the ones
  // missed during a stall swallowed.
  next_due_ += period_ * ((now - next_due_) / period_ + 1);
  return deliver;
}

asio::awaitable<ThrottledInterval::time_point> ThrottledInterval::tick() {
  for (;;) {
    co_await time_.sleep_until(next_due_);
    const time_point now = time_.now();
    // A swallowed tick loops to sleep until the next due time.
    if (poll(now)) co_return now;
  }
}

}  // namespace vqz_common::runtime

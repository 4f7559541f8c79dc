#pragma once

// A periodic timer that never delivers two ticks closer than 0.9 x its period. Ticks fall due at
// the first-tick instant and every period after it; a tick that falls due before the minimum gap
// since the last delivered one has passed is swallowed, and after a stall the ticks missed
// meanwhile collapse into one, so a late task sees at most one tick per 0.9 x period.
//
// Two ways to use it: `co_await tick()` in a task of its own, or, in a loop that polls many
// sources, `poll(now)` at every turn and a DoorbellTimer armed at `next_due()`.

#include <boost/asio/awaitable.hpp>

#include "libs/vqz_common/runtime/time_source.h"

namespace vqz_common::runtime {

class ThrottledInterval {
 public:
  using time_point = TimeSource::time_point;
  using duration = TimeSource::duration;

  // First tick at `first_tick_at`, then every `period` (a period of zero counts as 1 ns).
  ThrottledInterval(TimeSource& time, duration period, time_point first_tick_at);
  // First tick one period from now.
  ThrottledInterval(TimeSource& time, duration period);

  // Starts over: a new period, the first tick at `first_tick_at`, no tick delivered yet. A tick()
  // already waiting keeps its old wake-up time; loops that re-arm use poll() and next_due().
  void reset(duration period, time_point first_tick_at);

  duration period() const { return period_; }
  // 0.9 x period, computed in floating point.
  duration min_gap() const { return min_gap_; }
  // When the next tick falls due (it may still be swallowed).
  time_point next_due() const { return next_due_; }

  // A tick falls due at `now` (poll would consume it, delivered or swallowed).
  bool ready(time_point now) const { return now >= next_due_; }
  // Consumes the ticks due at `now`; true when one is delivered.
  bool poll(time_point now);
  bool poll() { return poll(time_.now()); }

  // Waits for the next delivered tick; returns the time it was delivered at. Cancellable.
  asio::awaitable<time_point> tick();

 private:
  TimeSource& time_;
  duration period_{};
  duration min_gap_{};
  time_point next_due_{};
  time_point next_allowed_{};
};

}  // namespace vqz_common::runtime

#include "libs/base/clock.h"

#include <time.h>

namespace base {
namespace {

std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// The standard library's steady and system clocks are CLOCK_MONOTONIC and CLOCK_REALTIME; their
// coarse variants count the same time at the tick.
std::chrono::steady_clock::time_point SystemClock::coarse_now() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          read(CLOCK_MONOTONIC_COARSE)));
}

std::chrono::system_clock::time_point SystemClock::coarse_wall_now() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(read(CLOCK_REALTIME_COARSE)));
}

const Clock& system_clock() {
  // Never destroyed: threads that outlive main (a service loop at exit) still read it.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace base

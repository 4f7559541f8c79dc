#include "libs/base/clock.h"

namespace base {

const Clock& system_clock() {
  // Never destroyed: threads that outlive main (a service loop at exit) still read it.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace base

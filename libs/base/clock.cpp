#include "libs/base/clock.h"

namespace base {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace base

#include "libs/base/sodium_ready.h"

#include <sodium.h>

namespace base {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace base

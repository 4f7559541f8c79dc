/*
 * Polls a condition 600 times, 100 ms apart, and asks once more after the last sleep before giving
 * up.
 */
#include "src/internal_relay/portal_test_support.h"

#include <chrono>
#include <thread>

namespace libquorvane::internal_relay {

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace libquorvane::internal_relay

#pragma once

// The pauses of the server start's loops (the sync tries, the watch loop, the mediator
// cycles), handed in so that tests can run hours of pauses on a fake clock in no time.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "libs/base/clock.h"

namespace libquorvane::server {

namespace asio = boost::asio;

class Pauses {
 public:
  virtual ~Pauses() = default;
  // Waits `duration` (never negative) on the calling task's timer.
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration);
  // The clock the loops measure their durations with.
  virtual const base::Clock& clock() { return base::system_clock(); }
};

}  // namespace libquorvane::server

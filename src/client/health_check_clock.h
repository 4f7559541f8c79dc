#pragma once

// The clock of the controlling side's background network tasks (UDP NAT test, health-check
// connection, ICE candidate bridge): monotonic time and a cancellable sleep on the task's
// runtime, so that tests can drive the tasks' timers on a virtual clock.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <variant>

#include "libs/base/clock.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace libquorvane::client {

namespace asio = boost::asio;

class TaskClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TaskClock() = default;
  virtual time_point now() const = 0;
  // Completes at `when` or later; a cancelled sleep completes at once.
  virtual asio::awaitable<void> sleep_until(time_point when) = 0;
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
    return sleep_until(now() + duration);
  }
};

// The steady clock and the runtime's timers. It holds nothing: a task without a clock handed in
// makes its own.
class SteadyTaskClock final : public TaskClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point when) override;
};

// A task clock seen as a base::Clock (for rate limiters); the wall time follows the monotonic.
class TaskClockView final : public base::Clock {
 public:
  explicit TaskClockView(const TaskClock& clock) : clock_(clock) {}
  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            clock_.now().time_since_epoch()));
  }

 private:
  const TaskClock& clock_;
};

// A one-shot stop signal: its receiving end completes when the sending end sends, or when every
// sending end is gone.
using StopSignal = vqz_common::runtime::ChannelReceiver<std::monostate>;
using StopSender = vqz_common::runtime::ChannelSender<std::monostate>;

}  // namespace libquorvane::client

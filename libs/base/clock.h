#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace base {

// Time as the code that has time-outs, expiries and rates sees it; tests drive a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for time-outs and intervals.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for expiries and time stamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Both times as of the kernel's last tick (a few milliseconds behind, never ahead of now()
  // and wall_now()), for time stamps taken on every input event: much cheaper to read. A clock
  // without a coarse source answers with its exact times.
  virtual std::chrono::steady_clock::time_point coarse_now() const { return now(); }
  virtual std::chrono::system_clock::time_point coarse_wall_now() const { return wall_now(); }
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point coarse_now() const override;
  std::chrono::system_clock::time_point coarse_wall_now() const override;
};

// The process-wide real clock.
const Clock& system_clock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall =
                         std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)))
      : wall_start_(wall) {}

  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(offset_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(offset_.load()));
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::chrono::system_clock::time_point wall_start_;
  std::atomic<int64_t> offset_{0};
};

}  // namespace base

#pragma once

// A sleeper for the loop tests: each pause waits for the test's permission, is recorded and
// moves a fake clock on by its length, so a loop's pauses are seen one by one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "libs/base/clock.h"
#include "src/server/service/service.h"

namespace libquorvane::server::service::testing {

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(base::FakeClock* clock = nullptr) : clock_(clock) {}

  void sleep(std::chrono::nanoseconds duration) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || budget_ > 0; });
    if (!open_) --budget_;
    if (sleeps_.size() < kMaxRecorded) sleeps_.push_back(duration);
    ++count_;
    if (clock_) clock_->advance(duration);
    changed_.notify_all();
  }

  // Lets `n` more pauses through.
  void allow(std::size_t n) {
    std::lock_guard guard(mutex_);
    budget_ += n;
    changed_.notify_all();
  }
  // Every pause from now on returns at once (before joining a service).
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (5 s at most) until `n` pauses have passed; returns the recorded ones.
  std::vector<std::chrono::nanoseconds> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= n; });
    return sleeps_;
  }
  // Lets `n` more pauses through and waits until they have passed.
  std::vector<std::chrono::nanoseconds> step(std::size_t n) {
    std::size_t target;
    {
      std::lock_guard guard(mutex_);
      target = count_ + n;
    }
    allow(n);
    return wait_for(target);
  }
  // Like step, and then waits (5 s at most) until the loop has come back to its next pause, so
  // that whatever it does between two pauses is over when this returns.
  std::vector<std::chrono::nanoseconds> step_until_parked(std::size_t n) {
    std::size_t target;
    {
      std::lock_guard guard(mutex_);
      target = count_ + n;
    }
    allow(n);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return count_ >= target && entered_ > target; });
    return sleeps_;
  }
  std::size_t count() const {
    std::lock_guard guard(mutex_);
    return count_;
  }

 private:
  static constexpr std::size_t kMaxRecorded = 100000;
  base::FakeClock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::size_t count_ = 0;
  std::size_t entered_ = 0;  // pauses begun, including one still waiting
  std::size_t budget_ = 0;
  bool open_ = false;
};

}  // namespace libquorvane::server::service::testing

#pragma once

// Virtual time for tests: now() stands still until advance() moves it. Sleepers whose deadline
// has passed are woken in deadline order, each on its own executor; a test asks how many
// sleepers wait so that it can tell when the code under test is parked.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/vqz_common/runtime/time_source.h"

namespace vqz_common::runtime {

class FakeTimeSource final : public TimeSource {
 public:
  // Starts at a steady time of 1000 s (so that "now minus something" stays positive) and at
  // the given wall time.
  explicit FakeTimeSource(std::chrono::system_clock::time_point wall =
                              std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 *
                                                                                       50)));

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward and wakes every sleeper whose deadline has passed. Safe from any thread.
  void advance(duration length);
  // Sleepers that wait now (a cancelled one counts until its coroutine has resumed).
  std::size_t sleepers() const;
  // Blocks the calling thread (which must not be the one running the sleepers) until at least
  // `count` sleepers wait; false after `real_timeout` of real time.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // The earliest deadline of a waiting sleeper; time_point::max() when none waits.
  time_point next_deadline() const;

 private:
  struct Sleeper;

  void remove(const std::shared_ptr<Sleeper>& sleeper);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  duration offset_{};
  std::chrono::system_clock::time_point wall_start_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vqz_common::runtime

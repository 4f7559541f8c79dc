#pragma once

// Pauses for tests: each one is recorded and moves a fake clock on at once; the task then waits
// one real millisecond, so that a loop of pauses lets the other threads of a test run.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "libs/base/clock.h"
#include "src/server/start/pauses.h"

namespace libquorvane::server {

class FakePauses : public Pauses {
 public:
  explicit FakePauses(base::FakeClock& clock) : clock_(clock) {}

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      slept_.push_back(duration);
    }
    clock_.advance(duration);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const base::Clock& clock() override { return clock_; }

  std::vector<std::chrono::nanoseconds> slept() {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return slept_.size();
  }
  std::chrono::milliseconds total() {
    std::lock_guard lock(mutex_);
    std::chrono::nanoseconds sum{0};
    for (auto d : slept_) sum += d;
    return std::chrono::duration_cast<std::chrono::milliseconds>(sum);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    slept_.clear();
  }

 private:
  base::FakeClock& clock_;
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> slept_;
};

}  // namespace libquorvane::server

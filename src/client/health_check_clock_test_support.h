#pragma once

// A virtual clock for the background tasks: time stands still until the test moves it, and a
// sleep ends when the clock reaches its instant. The tasks' real I/O (sockets on loopback) runs
// between the moves, so a driver settles the runtime, then jumps to the next sleeper's instant.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/client/health_check_clock.h"

namespace libquorvane::client::testing {

class VirtualTaskClock final : public TaskClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  asio::awaitable<void> sleep_until(time_point when) override {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      std::chrono::steady_clock::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (when <= now_) co_return;
      sleepers_.push_back({when, timer});
    }
    // Woken by the clock (cancel) or by the caller's cancellation; both end the sleep.
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Moves the clock by `d`, waking every sleeper whose instant has come.
  void advance(std::chrono::nanoseconds d) { set(now() + d); }

  // Moves the clock to the earliest instant a live sleeper waits for, but not past `limit`;
  // false when none waits.
  bool advance_to_next(std::optional<time_point> limit = std::nullopt) {
    std::optional<time_point> next;
    {
      std::lock_guard lock(mutex_);
      prune_locked();
      for (const auto& s : sleepers_) {
        if (!next || s.when < *next) next = s.when;
      }
    }
    if (!next) return false;
    set(limit && *limit < *next ? *limit : *next);
    return true;
  }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - time_point{});
  }

 private:
  struct Sleeper {
    time_point when;
    std::weak_ptr<asio::steady_timer> timer;
  };

  void prune_locked() {
    std::erase_if(sleepers_, [](const Sleeper& s) {
      // The sleep's frame holds its timer until the sleep ends.
      return s.timer.expired();
    });
  }

  void set(time_point t) {
    std::vector<std::shared_ptr<asio::steady_timer>> due;
    {
      std::lock_guard lock(mutex_);
      if (t > now_) now_ = t;
      std::erase_if(sleepers_, [&](const Sleeper& s) {
        if (s.when > now_) return false;
        if (auto timer = s.timer.lock()) due.push_back(std::move(timer));
        return true;
      });
    }
    for (auto& timer : due) timer->cancel();
  }

  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<Sleeper> sleepers_;
};

// Runs what is ready on `io` until nothing more happens for `quiet` of real time.
inline void settle(asio::io_context& io,
                   std::chrono::milliseconds quiet = std::chrono::milliseconds(3)) {
  for (int i = 0; i < 1000; ++i) {
    io.restart();
    if (io.run_for(quiet) == 0) return;
  }
}

}  // namespace libquorvane::client::testing

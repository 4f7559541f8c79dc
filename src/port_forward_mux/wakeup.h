#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace libquorvane::port_forward_mux {

// A wake-up signal that is never lost: a signal given while nobody waits is kept for the next
// waiter, and each signal wakes at most one waiter. Signals given while one is already kept fold
// into it (the waiter rechecks its condition anyway). Safe to use from any thread; waiters are
// woken in the order they began to wait. A cancelled wait (the losing side of a race) ends with
// "operation aborted" and leaves no waiter behind, so that the next signal goes to a live wait.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor&) : state_(std::make_shared<State>()) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Gives the signal; never waits. The waiter resumes on its own executor, never inside this call.
  void notify();

  // Waits for a signal (or takes the kept one).
  boost::asio::awaitable<void> wait();

  struct Waiter {
    std::uint64_t id;
    std::function<void(boost::system::error_code)> resume;
  };
  struct State {
    std::mutex mutex;
    bool kept = false;
    std::uint64_t waits = 0;
    std::deque<Waiter> waiters;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace libquorvane::port_forward_mux

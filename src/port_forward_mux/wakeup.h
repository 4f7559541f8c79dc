#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace libquorvane::port_forward_mux {

// A wake-up signal that is never lost: a signal given while nobody waits is kept for the next
// waiter, and each signal wakes at most one waiter. Signals given while one is already kept fold
// into it (the waiter rechecks its condition anyway). Safe to use from any thread.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : permit_(executor, 1) {}

  // Gives the signal; never waits.
  void notify() { permit_.try_send(boost::system::error_code{}); }

  // Waits for a signal (or takes the kept one).
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

}  // namespace libquorvane::port_forward_mux

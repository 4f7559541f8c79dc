/*
 * Implements the real-time sleep with a fresh steady timer per call.
 */
#include "src/client/health_check_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libquorvane::client {

asio::awaitable<void> SteadyTaskClock::sleep_until(time_point when) {
  // A past `when` completes promptly; as_tuple makes a cancelled wait yield its error as a value,
  // not an exception.
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace libquorvane::client

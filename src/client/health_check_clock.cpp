#include "src/client/health_check_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libquorvane::client {

namespace {

class RealTaskClock final : public TaskClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

TaskClock& real_task_clock() {
  static RealTaskClock clock;
  return clock;
}

}  // namespace libquorvane::client

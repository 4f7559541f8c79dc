/*
 * Implements waiting on real time and the timer that turns a deadline into a ring. arm() starts a
 * coroutine that shares one Wait with the timer, and cancel() marks that Wait done and signals it.
 * The done flag is a plain bool, so the timer's calls and the coroutine must not run at the same
 * time.
 */
#include "libs/vqz_common/runtime/time_source.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace vqz_common::runtime {

// The length counts from when the coroutine first runs, not from the call, since an Asio awaitable
// starts suspended.
asio::awaitable<void> TimeSource::sleep_for(duration length) {
  co_await sleep_until(now() + length);
}

TimeSource::time_point AsioTimeSource::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point AsioTimeSource::wall_now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<void> AsioTimeSource::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

TimeSource& system_time_source() {
  static AsioTimeSource source;
  return source;
}

// One armed deadline. Shared by the timer and its waiting coroutine, so that the cancellation
// signal outlives the wait it is bound to.
struct DoorbellTimer::Wait {
  TimeSource::time_point deadline;
  asio::cancellation_signal signal;
  bool done = false;
};

DoorbellTimer::DoorbellTimer(TimeSource& time, asio::any_io_executor executor,
                             std::shared_ptr<vqz_common::runtime::Doorbell> bell)
    : time_(time), executor_(std::move(executor)), bell_(std::move(bell)) {}

DoorbellTimer::~DoorbellTimer() { cancel(); }

void DoorbellTimer::arm(TimeSource::time_point deadline) {
  cancel();
  auto wait = std::make_shared<Wait>();
  wait->deadline = deadline;
  wait_ = wait;
  auto sleeper = [](TimeSource& time, std::shared_ptr<Wait> wait,
                    std::shared_ptr<vqz_common::runtime::Doorbell> bell) -> asio::awaitable<void> {
    co_await time.sleep_until(wait->deadline);
    if (!wait->done) {
      wait->done = true;
      bell->ring();
    }
  };
  // The coroutine owns shares of the Wait and the bell but only refers to the time source, which
  // must outlive the sleep. The completion handler ignores the exception, so a cancelled sleep
  // ends quietly.
  asio::co_spawn(executor_, sleeper(time_, wait, bell_),
                 asio::bind_cancellation_slot(wait->signal.slot(),
                                              [wait](std::exception_ptr) { wait->done = true; }));
}

void DoorbellTimer::cancel() {
  if (!wait_) return;
  auto wait = std::exchange(wait_, nullptr);
  if (wait->done) return;
  // Set before the signal, so that a sleeper whose time has come but which has not resumed yet
  // finds it and does not ring.
  wait->done = true;
  wait->signal.emit(asio::cancellation_type::terminal);
}

std::optional<TimeSource::time_point> DoorbellTimer::deadline() const {
  if (!wait_ || wait_->done) return std::nullopt;
  return wait_->deadline;
}

}  // namespace vqz_common::runtime

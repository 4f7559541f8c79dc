#pragma once

// Where time comes from for the program's tasks and loops: the monotonic and wall clocks and the
// waits on them. The program uses AsioTimeSource (Asio timers); tests hand in a FakeTimeSource
// (fake_time_source.h), whose virtual time moves only when the test says so.
//
// Every wait is cancellable: a sleep inside an awaitable-operators race (`sleep_for(d) || other`)
// that loses is cancelled and leaves nothing behind. A task that polls many sources and waits on
// one shared Doorbell uses a DoorbellTimer, which rings the bell once its deadline has passed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace vqz_common::runtime {

namespace asio = boost::asio;

class TimeSource {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~TimeSource() = default;

  // Monotonic time, for deadlines and intervals.
  virtual time_point now() const = 0;
  // Wall-clock time, for time stamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Returns once now() has reached `deadline` (soon for a deadline already passed). Resumes on
  // the awaiting coroutine's executor. A cancelled wait throws a boost::system::system_error
  // with asio::error::operation_aborted, as an Asio timer does.
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
  asio::awaitable<void> sleep_for(duration length);
};

// The program's time: std::chrono's steady and system clocks, waits on asio::steady_timer.
class AsioTimeSource final : public TimeSource {
 public:
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
};

// The process-wide AsioTimeSource.
TimeSource& system_time_source();

// Rings a Doorbell once the armed deadline has passed. Arming again replaces the earlier
// deadline; cancel() and the destructor withdraw it (a wait already woken may still have rung).
// Use it from the executor given at construction (a connection's strand), one thread at a time.
class DoorbellTimer {
 public:
  DoorbellTimer(TimeSource& time, asio::any_io_executor executor,
                std::shared_ptr<vqz_common::runtime::Doorbell> bell);
  ~DoorbellTimer();
  DoorbellTimer(const DoorbellTimer&) = delete;
  DoorbellTimer& operator=(const DoorbellTimer&) = delete;

  void arm(TimeSource::time_point deadline);
  void cancel();
  // The deadline armed and not yet rung or withdrawn.
  std::optional<TimeSource::time_point> deadline() const;

 private:
  struct Wait;

  TimeSource& time_;
  asio::any_io_executor executor_;
  std::shared_ptr<vqz_common::runtime::Doorbell> bell_;
  std::shared_ptr<Wait> wait_;
};

}  // namespace vqz_common::runtime

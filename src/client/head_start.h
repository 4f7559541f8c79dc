#pragma once

// A step of the connect started ahead of the point that needs its result, so that it runs while
// the run waits for something else (the relay request's link is made while the ID server is
// still answering the punch request). The step runs on the caller's executor; take() waits for
// it and hands over its result once. A step that is abandoned is cancelled, and a result it
// brings all the same goes to `discard` (which closes a stream). A result that waited too long
// for its use (a link a server may have given up on) is abandoned by the caller: idle_ms() tells
// how long it has been ready.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "libs/base/clock.h"
#include "libs/base/result.h"

namespace libquorvane::client {

template <class T>
class HeadStart {
 public:
  using Step = std::function<boost::asio::awaitable<base::Result<T>>()>;
  using Discard = std::function<void(T&)>;

  HeadStart() = default;
  HeadStart(const HeadStart&) = delete;
  HeadStart& operator=(const HeadStart&) = delete;
  HeadStart(HeadStart&& other) noexcept : state_(std::move(other.state_)) {}
  HeadStart& operator=(HeadStart&& other) noexcept {
    if (this != &other) {
      forget();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Dropped unused (the run's frame destroyed): the step is left to end on its own time-outs and
  // its result is discarded. No cancellation is emitted here: while the runtime itself is being
  // torn down the step's operations may already be gone.
  ~HeadStart() { forget(); }

  // Starts `step` at once on `executor`; a step already under way is abandoned first. `clock`
  // (outliving the step) times the wait of its result.
  void start(const boost::asio::any_io_executor& executor, Step step, Discard discard,
             const base::Clock& clock) {
    namespace asio = boost::asio;
    abandon();
    auto state = std::make_shared<State>(executor, std::move(discard), clock);
    auto run = [](std::shared_ptr<State> s, Step go) -> asio::awaitable<void> {
      s->result.emplace(co_await go());
    };
    asio::co_spawn(executor, run(state, std::move(step)),
                   asio::bind_cancellation_slot(state->stop.slot(), [state](std::exception_ptr e) {
                     if (e && !state->result) {
                       state->result.emplace(base::make_error("the step ended by an exception"));
                     }
                     state->done = true;
                     state->done_at = state->clock.now();
                     if (state->abandoned) state->drop();
                     state->wake.cancel();
                   }));
    state_ = std::move(state);
  }

  // Started and neither taken nor abandoned.
  bool pending() const { return state_ != nullptr; }
  // Pending and its step has ended.
  bool ready() const { return state_ && state_->done; }

  // Milliseconds since the pending step ended; 0 while it runs.
  std::uint64_t idle_ms() const {
    if (!state_ || !state_->done) return 0;
    const auto now = state_->clock.now();
    if (now <= state_->done_at) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - state_->done_at).count());
  }

  // Waits for the step and hands over its result; only while pending().
  boost::asio::awaitable<base::Result<T>> take() {
    namespace asio = boost::asio;
    while (!state_->done) {
      (void)co_await state_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto state = std::exchange(state_, nullptr);
    co_return std::move(*state->result);
  }

  // Cancels a step under way (its result, if it still brings one, is discarded) or discards the
  // result of a finished one. Called from the executor the step runs on.
  void abandon() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    state->abandoned = true;
    if (state->done) {
      state->drop();
    } else {
      state->stop.emit(boost::asio::cancellation_type::terminal);
    }
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& executor, Discard d, const base::Clock& c)
        : wake(executor, boost::asio::steady_timer::time_point::max()),
          discard(std::move(d)),
          clock(c) {}
    void drop() {
      if (result && *result && discard) discard(**result);
      result.reset();
    }
    boost::asio::steady_timer wake;
    boost::asio::cancellation_signal stop;
    Discard discard;
    const base::Clock& clock;
    std::chrono::steady_clock::time_point done_at{};
    std::optional<base::Result<T>> result;
    bool done = false;
    bool abandoned = false;
  };

  void forget() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    state->abandoned = true;
    if (state->done) state->drop();
  }

  std::shared_ptr<State> state_;
};

}  // namespace libquorvane::client

#pragma once

// The program's one time-out race and its one sleep. Every bounded step (a receive, a send, a
// connect, a proxy hand-shake, the opening of a KCP conversation) goes through timeout_future.
//
// Two promises hold for every caller:
//  - An operation that has completed is never reported as timed out: when the deadline and the
//    operation's completion fall into the same turn, the operation's result wins. A receive that
//    has already decoded (and, under a session key, opened) a frame hands that frame on; a send
//    that went out never reports "deadline has elapsed".
//  - The race runs on a strand. Asio's per-operation cancellation is not thread-safe, so on the
//    program's multi-threaded runtime a race whose halves complete on two threads at once would
//    tear the cancellation slot down under the thread that is emitting into it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "libs/base/result.h"

namespace vqz_common::runtime {

namespace asio = boost::asio;

inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

// The time-out error every bounded step reports (kind kTimeout).
base::Error timeout_error();

// now + ms; a sum the clock cannot hold becomes now + 946,080,000 s (30 years of 365 days).
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

// Waits `secs` seconds (not negative) on the runtime's timer.
asio::awaitable<void> sleep_secs(float secs);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

// `ex` itself when it is a strand, else a new strand on it: the executor that an object used by
// several operations at once (a stream's reader and writer) must run them on.
asio::any_io_executor strand_for(const asio::any_io_executor& ex);

namespace detail {

// True when handlers on `ex` never run concurrently (an explicit strand).
bool is_strand(const asio::any_io_executor& ex);

template <class T>
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::optional<base::Result<T>> result;
  std::exception_ptr failure;
  bool done = false;
};

template <class T>
asio::awaitable<void> run_into(std::shared_ptr<RaceState<T>> state,
                               asio::awaitable<base::Result<T>> op) {
  try {
    state->result.emplace(co_await std::move(op));
  } catch (...) {
    state->failure = std::current_exception();
  }
}

// The race itself; runs on a strand. The optional only gives co_spawn the default-constructible
// value it asks for; it is always set.
// `late_value_stands`: a success that arrives after the cut is taken as the operation's result.
// True where success can only mean the work was done (a Result, or a void operation that
// signals failure by throwing); false for plain values, which may encode a failure of their own.
template <class T>
asio::awaitable<std::optional<base::Result<T>>> race(std::uint64_t ms,
                                                     asio::awaitable<base::Result<T>> op,
                                                     bool late_value_stands) {
  // The cancellation of the caller is passed on to the operation, whose result is then awaited;
  // it must not turn the waits below into exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState<T>>(ex);
  state->timer.expires_at(deadline_after(ms));
  asio::co_spawn(ex, run_into<T>(state, std::move(op)),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {
                   state->done = true;
                   state->timer.cancel();
                 }));
  auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The operation is looked at first: if it has completed, its result stands, however late.
  bool cut = false;
  if (!state->done) {
    // The deadline (or the caller's cancellation) came first: cancel the operation and wait for
    // it, so that whatever it completed in the meantime is not lost.
    cut = !ec;
    state->cancel.emit(asio::cancellation_type::terminal);
    state->timer.expires_at(std::chrono::steady_clock::time_point::max());
    while (!state->done) {
      co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (cut && (state->failure || !*state->result || !late_value_stands)) {
    co_return base::Result<T>(std::unexpected(timeout_error()));
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(state->result);
}

}  // namespace detail

namespace detail {

template <class T>
asio::awaitable<base::Result<T>> bounded(std::uint64_t ms, asio::awaitable<base::Result<T>> op,
                                         bool late_value_stands) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<base::Result<T>> outcome;
  if (is_strand(ex)) {
    outcome = co_await race<T>(ms, std::move(op), late_value_stands);
  } else {
    outcome = co_await asio::co_spawn(
        asio::make_strand(ex), race<T>(ms, std::move(op), late_value_stands), asio::use_awaitable);
  }
  co_return std::move(*outcome);
}

}  // namespace detail

// Runs `op` bounded by now + ms: the operation's own result (success or its own error), or
// timeout_error() when the deadline passes first. The operation is then cancelled (it must honour
// Asio cancellation) and awaited. A Result operation that completes with a value all the same (a
// frame it had already decoded, a send that had gone out) returns that value; a plain value
// arriving after the cut is taken for what the cancellation made of the operation, and the
// time-out is reported. An exception the operation throws before the deadline is rethrown.
template <class T>
asio::awaitable<base::Result<T>> timeout_future(std::uint64_t ms,
                                                asio::awaitable<base::Result<T>> op) {
  return detail::bounded<T>(ms, std::move(op), true);
}

template <class T>
requires(!IsResult<T>::value && !std::is_void_v<T>) asio::awaitable<base::Result<T>> timeout_future(
    std::uint64_t ms, asio::awaitable<T> op) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<base::Result<T>> {
    co_return co_await std::move(inner);
  };
  return detail::bounded<T>(ms, wrapped(std::move(op)), false);
}

// A void operation reports failure only by throwing, so returning means it did its work.
asio::awaitable<base::Result<void>> timeout_future(std::uint64_t ms, asio::awaitable<void> op);

}  // namespace vqz_common::runtime

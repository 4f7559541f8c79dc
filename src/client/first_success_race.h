#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::client {

// One runner of a race: started once.
template <class T>
using RaceLeg = std::function<boost::asio::awaitable<base::Result<T>>()>;

// Runs every leg at once on the calling task's executor: the first success wins and the others
// are cancelled (a success that comes after the winner is handed to `late`, which closes it);
// when every leg failed, the error of the last one to fail. `legs` is not empty.
template <class T>
boost::asio::awaitable<base::Result<T>> race_first_success(std::vector<RaceLeg<T>> legs,
                                                           std::function<void(T&)> late) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<T> winner;
    std::size_t running = 0;
    base::Error last_error;
    std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
  };
  auto state = std::make_shared<State>(executor);
  state->running = legs.size();
  for (auto& leg : legs) {
    state->stops.push_back(std::make_unique<asio::cancellation_signal>());
    auto run = [](std::shared_ptr<State> race, RaceLeg<T> start,
                  std::function<void(T&)> closing) -> asio::awaitable<void> {
      auto got = co_await start();
      if (got && !race->winner) {
        race->winner = std::move(*got);
      } else if (got) {
        closing(*got);
      } else {
        race->last_error = got.error();
      }
      --race->running;
      race->wake.cancel();
    };
    asio::co_spawn(executor, run(state, std::move(leg), late),
                   asio::bind_cancellation_slot(state->stops.back()->slot(), asio::detached));
  }
  while (!state->winner && state->running > 0) {
    (void)co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (state->running > 0) {
    for (auto& stop : state->stops) stop->emit(asio::cancellation_type::terminal);
  }
  if (!state->winner) co_return std::unexpected(state->last_error);
  co_return std::move(*state->winner);
}

}  // namespace libquorvane::client

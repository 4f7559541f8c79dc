#pragma once

// Blocking forms of the IPC requests: each call builds a throw-away current-thread runtime, runs
// one request on it and drops it. Only for threads that drive no runtime themselves.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "libs/base/result.h"

namespace libquorvane::ipc {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
// Depth of run_blocking on this thread: a blocking form called from inside another is a
// programming error (it would stall the outer runtime).
int& blocking_depth();
}  // namespace detail

template <class T>
T run_blocking(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  if (detail::blocking_depth() > 0) {
    std::fputs("blocking IPC request called on a thread that drives an async runtime\n", stderr);
    std::abort();
  }
  ++detail::blocking_depth();
  struct Leave {
    ~Leave() { --detail::blocking_depth(); }
  } leave;
  asio::io_context runtime(1);
  if constexpr (std::is_void_v<T>) {
    auto future = asio::co_spawn(runtime, std::move(op), asio::use_future);
    runtime.run();
    future.get();
  } else {
    std::optional<T> result;
    auto future =
        asio::co_spawn(runtime, detail::store_result(std::move(op), &result), asio::use_future);
    runtime.run();
    future.get();
    return std::move(*result);
  }
}

// Serves a postfix with the request handler on this thread until serving fails.
base::Error start_ipc_server_blocking(std::string postfix);

}  // namespace libquorvane::ipc

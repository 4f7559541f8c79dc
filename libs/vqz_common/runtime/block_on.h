#pragma once

// The one way a synchronous caller enters the runtime: block_on runs one operation to its end on
// a current-thread runtime of its own, built for the call and dropped after it.
//
// The rules every caller gets:
//  - The answer is always a value: the operation's result, or an error. An operation that
//    returns base::Result<U> gives that Result unchanged (not a Result of a Result).
//  - An exception that escapes the operation becomes an error value with the exception's text
//    (kind kGeneric); it never reaches the caller, which is often a thread of its own where an
//    exception would end the process.
//  - Called on a thread that is already inside block_on, it runs nothing and returns the error
//    kNestedBlockOn: the inner call would stall the outer runtime until the outer operation,
//    which waits for the inner one, could never finish.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "libs/base/result.h"

namespace vqz_common::runtime {

namespace asio = boost::asio;

inline constexpr const char* kNestedBlockOn =
    "blocking call made on a thread that is already inside a blocking call";
inline constexpr const char* kRuntimeBuildFailed = "Failed building the Runtime";

// What block_on gives for an operation returning T.
template <class T>
struct BlockOnResult {
  using type = base::Result<T>;
};
template <class U>
struct BlockOnResult<base::Result<U>> {
  using type = base::Result<U>;
};
template <class T>
using BlockOnResultT = typename BlockOnResult<T>::type;

namespace detail {

// How many block_on calls this thread is inside (0 or 1).
int& block_on_depth();

// The text of an exception that escaped an operation.
std::string exception_text(const std::exception_ptr& failure);

template <class T>
asio::awaitable<void> run_to(asio::awaitable<T> op, std::optional<BlockOnResultT<T>>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out->emplace();
  } else {
    out->emplace(co_await std::move(op));
  }
}

}  // namespace detail

template <class T>
BlockOnResultT<T> block_on(asio::awaitable<T> op) {
  using Out = BlockOnResultT<T>;
  int& depth = detail::block_on_depth();
  if (depth > 0) return Out(base::make_error(kNestedBlockOn));
  ++depth;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{depth};

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    return Out(base::make_error(kRuntimeBuildFailed));
  }
  std::optional<Out> result;
  std::exception_ptr failure;
  asio::co_spawn(*runtime, detail::run_to<T>(std::move(op), &result),
                 [&failure](std::exception_ptr e) { failure = e; });
  try {
    runtime->run();
  } catch (...) {
    // A handler that threw out of run(); the operation is abandoned with the runtime.
    failure = std::current_exception();
  }
  if (failure) return Out(base::make_error(detail::exception_text(failure)));
  if (!result) return Out(base::make_error("the operation ended without a result"));
  return std::move(*result);
}

}  // namespace vqz_common::runtime

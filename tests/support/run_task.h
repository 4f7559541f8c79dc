#pragma once

// Runs one coroutine to its end on the calling thread, for tests and benchmarks: on a loop of its
// own, or on a loop the caller keeps for what outlives the coroutine (a connection made on it).
// The loop runs until it has nothing left to do, so whatever the coroutine spawned ends too.
// Header only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace test_support {

// Runs `task` on `io` (restarted first) until `io` runs out of work; its result, or the exception
// it ended with.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// The same on a loop of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_on(io, std::move(task));
}

}  // namespace test_support

#pragma once

// Runs one coroutine to its end on the calling thread, for tests and benchmarks: on a loop of its
// own, or on a loop the caller keeps for what outlives the coroutine (a connection made on it).
// The loop runs until it has nothing left to do, so whatever the coroutine spawned ends too; or,
// with run_until_done, only until the coroutine has ended, so that what never ends by itself (a
// pump, an I/O task) may go on running beside it. Header only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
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

// Runs the coroutine `body()` on `io` (restarted first) and stops `io` once it has ended, for
// `limit` at the most: what else runs on `io` stays where it is, to go on at the next run.
// Whether `body` ended in that time.
template <class F>
bool run_until_done(boost::asio::io_context& io, F body,
                    std::chrono::steady_clock::duration limit) {
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        finished = true;
        io.stop();
      },
      boost::asio::detached);
  io.restart();
  io.run_for(limit);
  return finished;
}

}  // namespace test_support

#pragma once

// The process's threads for work that blocks (a recursive listing, a terminal start, a look-up
// of the active user, a portal round trip), away from the runtime that carries the sessions.
// One pool is built by the composition root and handed to every user; each user takes a lane
// of its own, a fixed share of the pool's threads, so that no kind of work can hold the threads
// another kind waits for: a user who starts many listings at once queues behind its own.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vqz_common::runtime {

class BlockingPool;

// A share of a BlockingPool: at most `at_once` of its jobs run at a time, the others wait in
// the order they came. Copies share the one queue. The pool must outlive the lane's jobs.
class BlockingLane {
 public:
  // Queues `job`; it runs on one of the pool's threads.
  void post(std::move_only_function<void()> job) const;

  // Runs `fn` on the pool and resumes the caller on its own executor with the result; a throw
  // from `fn` is rethrown here. Name the awaitable before awaiting it
  // (`auto job = lane.run(...); co_await std::move(job);`): g++ 12 destroys a temporary
  // argument inside a co_await expression twice.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn) const;

  std::size_t at_once() const { return state_->at_once; }

 private:
  friend class BlockingPool;
  struct State {
    State(boost::asio::thread_pool::executor_type pool, std::size_t limit)
        : executor(std::move(pool)), at_once(limit) {}
    boost::asio::thread_pool::executor_type executor;
    std::size_t at_once;
    std::mutex mutex;
    std::size_t running = 0;
    std::deque<std::move_only_function<void()>> waiting;
  };
  explicit BlockingLane(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void start(const std::shared_ptr<State>& state, std::move_only_function<void()> job);

  std::shared_ptr<State> state_;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Finishes what was queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // A lane of `at_once` threads (at least 1). The lanes together never take more threads than
  // the pool has: one past that is the composition's error and throws std::logic_error.
  BlockingLane lane(std::size_t at_once);

  std::size_t threads() const { return threads_; }
  std::size_t reserved() const;

 private:
  std::size_t threads_;
  boost::asio::thread_pool pool_;
  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> BlockingLane::run(F fn) const {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiate = [state = state_, fn = std::move(fn)](auto handler) mutable {
    start(state, [fn = std::move(fn), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace(true);
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor,
                        [handler = std::move(handler), error, value = std::move(value)]() mutable {
                          handler(error, std::move(value));
                        });
    });
  };
  std::optional<Value> result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Value>)>(
          std::move(initiate), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace vqz_common::runtime

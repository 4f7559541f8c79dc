/*
 * Splits a fixed number of threads into lanes, each with its own limit and queue. A job posted to
 * a lane below its limit goes to the pool at once; otherwise it waits until a thread already
 * working for that lane takes it.
 */
#include "libs/vqz_common/runtime/blocking_pool.h"

#include <stdexcept>
#include <string>

namespace vqz_common::runtime {

void BlockingLane::post(std::move_only_function<void()> job) const {
  start(state_, std::move(job));
}

void BlockingLane::start(const std::shared_ptr<State>& state, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state->mutex);
    if (state->running >= state->at_once) {
      state->waiting.push_back(std::move(job));
      return;
    }
    ++state->running;
  }
  // Each thread the lane holds runs its jobs one after the other until none waits, then gives
  // the thread back; a job that throws still hands the thread on.
  boost::asio::post(state->executor, [state, job = std::move(job)]() mutable {
    for (;;) {
      try {
        job();
      } catch (...) {
      }
      // Finding the queue empty and giving the place up happen under one lock, so a job posted
      // meanwhile is either seen here or finds the place free.
      std::lock_guard lock(state->mutex);
      if (state->waiting.empty()) {
        --state->running;
        return;
      }
      job = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
  });
}

BlockingPool::BlockingPool(std::size_t threads) : threads_(threads), pool_(threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

BlockingLane BlockingPool::lane(std::size_t at_once) {
  // A limit of 0 would queue each job with no thread to take it.
  if (at_once == 0) at_once = 1;
  {
    std::lock_guard lock(mutex_);
    // With 4 threads and 3 reserved, a lane of 2 makes 5 and throws, leaving reserved_ at 3.
    if (reserved_ + at_once > threads_) {
      throw std::logic_error("the blocking pool has " + std::to_string(threads_) + " threads, " +
                             std::to_string(reserved_) +
                             " of them given to lanes already; a lane of " +
                             std::to_string(at_once) + " does not fit");
    }
    reserved_ += at_once;
  }
  return BlockingLane(std::make_shared<BlockingLane::State>(pool_.get_executor(), at_once));
}

std::size_t BlockingPool::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

}  // namespace vqz_common::runtime

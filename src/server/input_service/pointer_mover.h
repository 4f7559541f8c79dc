#pragma once

// A short-lived thread that moves the local pointer to the positions sent to it, through the
// process's input-simulation instance under its lock, so that a caller that must not hold that
// lock can place the pointer and go on at once. Dropping the handle applies every position sent
// before, then stops and joins the thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace libquorvane::server::input_service {

class TemporaryMouseMoveHandle {
 public:
  // One move under the instance's lock (`mouse_move_to` of the library).
  using MoveTo = std::function<void(std::int32_t x, std::int32_t y)>;

  // Starts the worker; it applies each position with `move_to`, which the caller builds over the
  // input service's process-wide instance (its lock taken for one move at a time).
  explicit TemporaryMouseMoveHandle(MoveTo move_to);
  ~TemporaryMouseMoveHandle();
  TemporaryMouseMoveHandle(const TemporaryMouseMoveHandle&) = delete;
  TemporaryMouseMoveHandle& operator=(const TemporaryMouseMoveHandle&) = delete;

  // Queues a position; never blocks.
  void move_to(std::int32_t x, std::int32_t y);

 private:
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::int32_t, std::int32_t>> positions;
    bool closed = false;
    bool worker_ended = false;
    bool failed = false;
  };
  static void worker(std::shared_ptr<Channel> channel, MoveTo move_to);

  std::shared_ptr<Channel> channel_;
  std::optional<std::thread> thread_;
};

}  // namespace libquorvane::server::input_service

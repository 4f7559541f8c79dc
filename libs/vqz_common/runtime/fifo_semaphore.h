#pragma once

// A counting semaphore whose waiters are served strictly in the order they began to wait, and
// which can be closed. A wait can be cancelled (the losing side of a race, a time-out): it then
// leaves the queue at once, so a permit released later goes to the next live waiter and no
// permit is ever handed to a task that has stopped waiting. A permit that was handed over just
// before the cancellation stands: the wait reports success and the caller owns the permit.
//
// An AsyncMutex beside it is the same queue with one permit, handed out as a guard.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/doorbell.h"

namespace vqz_common::runtime {

namespace asio = boost::asio;

inline constexpr const char* kSemaphoreClosed = "semaphore closed";

class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits);
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // One permit, once every earlier waiter has had its own. Fails with kSemaphoreClosed (kind
  // kGeneric) once closed, and with kind kCancelled when the wait is cancelled before a permit
  // was handed to it. Resumes on the waiting task's executor.
  asio::awaitable<base::Result<void>> acquire();
  // acquire() bounded by `ms` (timeout_future's "deadline has elapsed", kind kTimeout).
  asio::awaitable<base::Result<void>> acquire_for(std::uint64_t ms);
  // A permit without waiting: false when none is free, when others wait, or once closed.
  bool try_acquire();
  // Returns `count` permits, served to the waiters first. Permits returned after close are kept
  // (available() counts them) but nobody can take them.
  void release(std::size_t count = 1);
  // Ends every wait under way and every later acquire with kSemaphoreClosed.
  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::shared_ptr<Doorbell> bell;
    bool granted = false;
    bool closed = false;
  };

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A mutex for tasks: lock() waits without blocking the thread, in FIFO order, and is
// cancellable. The guard unlocks when it is destroyed, so a guard that a lost race drops (a
// lock() that completed after the time-out cut) gives the lock back.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->permit_.release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() : permit_(1) {}

  // Throws boost::system::system_error (operation aborted) when cancelled before it got the lock.
  asio::awaitable<Guard> lock();
  // A guard that owns the lock, or an empty one when the lock is taken or others wait.
  Guard try_lock();

 private:
  FifoSemaphore permit_;
};

}  // namespace vqz_common::runtime

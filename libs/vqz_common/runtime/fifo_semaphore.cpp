#include "libs/vqz_common/runtime/fifo_semaphore.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "libs/vqz_common/runtime/timeout.h"

namespace vqz_common::runtime {

FifoSemaphore::FifoSemaphore(std::size_t permits) : permits_(permits) {}

bool FifoSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

asio::awaitable<base::Result<void>> FifoSemaphore::acquire() {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return base::make_error(kSemaphoreClosed);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return base::Result<void>();
    }
    waiter = std::make_shared<Waiter>();
    waiter->bell = std::make_shared<Doorbell>(executor);
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->bell->wait();
  } catch (const boost::system::system_error&) {
    // Cancelled: the flags below tell whether a permit came all the same.
  }
  // The flags, set under the lock, decide: a wake-up alone proves nothing (a cancellation may
  // cross a grant), and a grant made in the same instant as the cancellation still stands.
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return base::Result<void>();
  if (waiter->closed) co_return base::make_error(kSemaphoreClosed);
  std::erase(waiters_, waiter);
  co_return base::make_error("semaphore wait cancelled", base::ErrorKind::kCancelled);
}

asio::awaitable<base::Result<void>> FifoSemaphore::acquire_for(std::uint64_t ms) {
  co_return co_await timeout_future(ms, acquire());
}

void FifoSemaphore::release(std::size_t count) {
  std::lock_guard lock(mutex_);
  permits_ += count;
  if (closed_) return;
  while (permits_ > 0 && !waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    --permits_;
    waiter->granted = true;
    waiter->bell->ring();
  }
}

void FifoSemaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& waiter : waiters_) {
    waiter->closed = true;
    waiter->bell->ring();
  }
  waiters_.clear();
}

bool FifoSemaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto got = co_await permit_.acquire();
  // The mutex is never closed, so the only failure is a cancelled wait.
  if (!got) throw boost::system::system_error(asio::error::operation_aborted);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() { return permit_.try_acquire() ? Guard(this) : Guard(); }

}  // namespace vqz_common::runtime

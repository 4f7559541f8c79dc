#include "libs/vqz_common/runtime/beside.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vqz_common::runtime {

namespace {

// How long a helper stays awake after its work, waiting for more.
constexpr auto kStayAwake = std::chrono::microseconds(200);

}  // namespace

// One helper thread; it sleeps until a caller hands it work and tells when that work has ended.
// The hand-over goes through a mutex and condition variables, not atomic wait and notify: the
// C++ library's notify may look for sleepers before its store is seen, and miss one.
struct BesideHelpers::Helper {
  std::mutex mutex;
  std::condition_variable wake;   // the helper waits for work
  std::condition_variable ended;  // the caller waits for the end of its work
  const std::function<void()>* work = nullptr;
  bool begun = false;  // the helper has taken `work` and runs it
  bool done = false;
  bool stop = false;  // the helpers are destroyed: the thread ends
  std::exception_ptr error;
  // Set with `work` (under the mutex): the helper looks at it while it stays awake.
  std::atomic<bool> handed{false};

  void serve() {
    for (;;) {
      // A caller that hands over work again soon (a sender between two frames) finds the helper
      // still awake: waking a sleeping thread costs about as much as the work it would take over.
      // It yields as it waits: on a busy machine the threads doing the work get the core.
      const auto awake_until = std::chrono::steady_clock::now() + kStayAwake;
      while (!handed.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < awake_until) {
        std::this_thread::yield();
      }
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return work != nullptr || stop; });
      if (work == nullptr) return;
      const auto* job = work;
      begun = true;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      error = failure;
      work = nullptr;
      begun = false;
      handed.store(false, std::memory_order_relaxed);
      done = true;
      lock.unlock();
      ended.notify_one();
    }
  }

  // Caller's side: hands `job` over, and later waits for its end and takes its error.
  void hand(const std::function<void()>& job) {
    {
      std::lock_guard lock(mutex);
      work = &job;
      begun = false;
      done = false;
      error = nullptr;
      handed.store(true, std::memory_order_release);
    }
    wake.notify_one();
  }
  // Takes back work the helper has not begun (it found no core in time); true when taken back.
  bool take_back() {
    std::lock_guard lock(mutex);
    if (work == nullptr || begun) return false;
    work = nullptr;
    handed.store(false, std::memory_order_relaxed);
    return true;
  }
  std::exception_ptr wait_end() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return done; });
    return std::exchange(error, nullptr);
  }
};

class BesideHelpers::Pool {
 public:
  // Room for every helper up front: a thread started is always recorded.
  Pool() {
    helpers_.reserve(kMaxBesideHelpers);
    threads_.reserve(kMaxBesideHelpers);
  }
  ~Pool() {
    // No caller is inside run_beside(): every helper made is idle, asleep or about to be.
    for (auto& helper : helpers_) {
      {
        std::lock_guard lock(helper->mutex);
        helper->stop = true;
      }
      helper->wake.notify_one();
    }
    for (auto& thread : threads_) thread.join();
  }

  Helper* take() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Helper* helper = idle_.back();
      idle_.pop_back();
      return helper;
    }
    if (std::ssize(helpers_) >= kMaxBesideHelpers) return nullptr;
    auto helper = std::make_unique<Helper>();
    try {
      threads_.emplace_back([raw = helper.get()] { raw->serve(); });
    } catch (const std::system_error&) {
      // No thread to be had (the process is at its limit): the work runs on the caller's.
      return nullptr;
    }
    helpers_.push_back(std::move(helper));
    return helpers_.back().get();
  }
  void give_back(Helper* helper) {
    std::lock_guard lock(mutex_);
    idle_.push_back(helper);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<std::thread> threads_;
  std::vector<Helper*> idle_;
};

BesideHelpers::BesideHelpers() : pool_(std::make_unique<Pool>()) {}
BesideHelpers::~BesideHelpers() = default;

BesideTask::~BesideTask() {
  try {
    finish();
  } catch (...) {
    // The owner has gone: nobody is left to hear of the failure.
  }
}

void BesideTask::start(BesideHelpers& helpers, std::function<void()> work) {
  finish();
  owned_ = std::move(work);
  start_kept(helpers, owned_);
}

void BesideTask::start_kept(BesideHelpers& helpers, const std::function<void()>& work) {
  if (work_ != nullptr) finish();
  pool_ = helpers.pool_.get();
  work_ = &work;
  // Without a free helper, the work runs in finish().
  helper_ = pool_->take();
  if (helper_ != nullptr) helper_->hand(work);
}

void BesideTask::finish() {
  if (work_ == nullptr) return;
  const std::function<void()>* work = std::exchange(work_, nullptr);
  BesideHelpers::Helper* helper = std::exchange(helper_, nullptr);
  std::exception_ptr error;
  bool here = helper == nullptr;
  if (helper != nullptr) {
    // Work the helper has not begun by now runs here: waiting for a helper that cannot get a
    // core would leave the caller slower than doing the work itself.
    here = helper->take_back();
    if (!here) error = helper->wait_end();
    pool_->give_back(helper);
  }
  if (here) {
    try {
      (*work)();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (work == &owned_) owned_ = nullptr;
  if (error) std::rethrow_exception(error);
}

BesideQueue::BesideQueue(std::size_t capacity)
    : capacity_(capacity < 1 ? 1 : capacity), wake_at_(std::max<std::size_t>(1, capacity_ / 4)) {}

BesideQueue::~BesideQueue() {
  try {
    finish();
  } catch (...) {
    // The owner has gone: nobody is left to hear of the failure.
  }
}

// Ends the helper's serving (nothing is queued or running) and hands it back to the pool, so that
// a queue left idle does not hold one of the few helpers; the next piece takes one again.
void BesideQueue::let_helper_go(std::unique_lock<std::mutex>& lock) {
  if (helper_ == nullptr) return;
  stop_ = true;
  lock.unlock();
  changed_.notify_all();
  if (!helper_->take_back()) (void)helper_->wait_end();
  pool_->give_back(helper_);
  lock.lock();
  helper_ = nullptr;
  stop_ = false;
}

// Takes the oldest piece and runs it with the lock released; the caller holds the lock, no piece
// is running and one is waiting.
void BesideQueue::run_front(std::unique_lock<std::mutex>& lock) {
  std::function<void()> piece = std::move(pieces_.front());
  pieces_.pop_front();
  running_ = true;
  lock.unlock();
  std::exception_ptr failure;
  try {
    piece();
  } catch (...) {
    failure = std::current_exception();
  }
  piece = nullptr;  // what it holds goes before the next piece runs
  lock.lock();
  running_ = false;
  ++ended_;
  if (failure) {
    if (!error_) error_ = failure;
    ended_ += pieces_.size();
    pieces_.clear();
  }
  changed_.notify_all();
}

// The helper's side: runs the pieces as they come until the queue goes.
void BesideQueue::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Woken for a run of pieces, not for each one: on a core shared with other work every
    // wake-up may take the core from the thread that gives the pieces.
    changed_.wait(lock, [this] { return (pieces_.size() >= wake_at_ && !running_) || stop_; });
    if (stop_ && pieces_.empty()) return;
    while (!pieces_.empty() && !running_) run_front(lock);
    if (stop_) return;
  }
}

void BesideQueue::push(BesideHelpers& helpers, std::function<void()> work) {
  std::unique_lock lock(mutex_);
  given_ = true;
  ++given_count_;
  // A piece dropped after a failed one counts as ended.
  if (error_) {
    ++ended_;
    return;
  }
  while (pieces_.size() >= capacity_) {
    if (!running_) {
      run_front(lock);
    } else {
      changed_.wait(lock);
    }
    if (error_) {
      ++ended_;
      return;
    }
  }
  pieces_.push_back(std::move(work));
  const bool wake = pieces_.size() == wake_at_;
  if (helper_ == nullptr) {
    pool_ = helpers.pool_.get();
    helper_ = pool_->take();
    if (helper_ == nullptr) {
      // No helper to be had: the piece runs now, as without a queue.
      while (!pieces_.empty() && !error_) run_front(lock);
      return;
    }
    lock.unlock();
    helper_->hand(serve_);
    return;
  }
  lock.unlock();
  if (wake) changed_.notify_all();
}

bool BesideQueue::pending() const {
  std::lock_guard lock(mutex_);
  return given_;
}

void BesideQueue::finish_through(std::uint64_t count) {
  std::unique_lock lock(mutex_);
  count = std::min(count, given_count_);
  while (ended_ < count) {
    if (!running_ && !pieces_.empty()) {
      run_front(lock);
    } else {
      changed_.wait(lock);
    }
  }
}

void BesideQueue::finish() {
  std::unique_lock lock(mutex_);
  while (!pieces_.empty() || running_) {
    if (!running_) {
      run_front(lock);
    } else {
      changed_.wait(lock);
    }
  }
  given_ = false;
  let_helper_go(lock);
  if (auto error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
}

void run_beside(BesideHelpers& helpers, const std::function<void()>& work,
                const std::function<void()>& here) {
  BesideTask task;
  task.start_kept(helpers, work);
  std::exception_ptr here_error;
  try {
    here();
  } catch (...) {
    here_error = std::current_exception();
  }
  std::exception_ptr work_error;
  try {
    task.finish();
  } catch (...) {
    work_error = std::current_exception();
  }
  if (here_error) std::rethrow_exception(here_error);
  if (work_error) std::rethrow_exception(work_error);
}

}  // namespace vqz_common::runtime

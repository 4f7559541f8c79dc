#include "libs/vqz_common/runtime/beside.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vqz_common::runtime {

namespace {

// How long a helper stays awake after its work, waiting for more.
constexpr auto kStayAwake = std::chrono::microseconds(200);

// One helper thread; it sleeps until a caller hands it work and tells when that work has ended.
struct Helper {
  std::atomic<const std::function<void()>*> work{nullptr};
  std::atomic<bool> done{false};
  std::exception_ptr error;

  void serve() {
    for (;;) {
      // A caller that hands over work again soon (a sender between two frames) finds the helper
      // still awake: waking a sleeping thread costs about as much as the work it would take over.
      const auto awake_until = std::chrono::steady_clock::now() + kStayAwake;
      // It yields as it waits: on a busy machine the threads doing the work get the core.
      while (work.load(std::memory_order_acquire) == nullptr &&
             std::chrono::steady_clock::now() < awake_until) {
        std::this_thread::yield();
      }
      work.wait(nullptr, std::memory_order_acquire);
      const auto* job = work.load(std::memory_order_acquire);
      try {
        (*job)();
      } catch (...) {
        error = std::current_exception();
      }
      work.store(nullptr, std::memory_order_relaxed);
      done.store(true, std::memory_order_release);
      done.notify_one();
    }
  }
};

// The helpers live as long as the process: they are made when first needed and then reused.
class Helpers {
 public:
  Helper* take() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Helper* helper = idle_.back();
      idle_.pop_back();
      return helper;
    }
    if (made_ >= kMaxBesideHelpers) return nullptr;
    auto* helper = new Helper;
    try {
      std::thread([helper] { helper->serve(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (the process is at its limit): the work runs on the caller's.
      delete helper;
      return nullptr;
    }
    ++made_;
    return helper;
  }
  void give_back(Helper* helper) {
    std::lock_guard lock(mutex_);
    idle_.push_back(helper);
  }

 private:
  std::mutex mutex_;
  std::vector<Helper*> idle_;
  int made_ = 0;
};

Helpers& helpers() {
  // Never destroyed: a helper may still be asleep in its wait when the process ends.
  static auto* all = new Helpers;
  return *all;
}

}  // namespace

void run_beside(const std::function<void()>& work, const std::function<void()>& here) {
  Helper* helper = helpers().take();
  if (helper == nullptr) {
    std::exception_ptr here_error;
    try {
      here();
    } catch (...) {
      here_error = std::current_exception();
    }
    work();
    if (here_error) std::rethrow_exception(here_error);
    return;
  }
  helper->error = nullptr;
  helper->done.store(false, std::memory_order_relaxed);
  helper->work.store(&work, std::memory_order_release);
  helper->work.notify_one();
  std::exception_ptr here_error;
  try {
    here();
  } catch (...) {
    here_error = std::current_exception();
  }
  helper->done.wait(false, std::memory_order_acquire);
  const std::exception_ptr work_error = std::exchange(helper->error, nullptr);
  helpers().give_back(helper);
  if (here_error) std::rethrow_exception(here_error);
  if (work_error) std::rethrow_exception(work_error);
}

}  // namespace vqz_common::runtime

#pragma once

// The "ui-automation-helper" threads that run gestures and screenshots apart from the worker:
// at most eight at once, each with a 2 MiB stack; work beyond that waits in order for a thread
// to become free. Nothing waits for the work and it cannot be cancelled.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace libquorvane::internal_relay::ui_automation {

class HelperThreads {
 public:
  static constexpr std::size_t kMaxThreads = 8;
  static constexpr std::size_t kStackBytes = 2 * 1024 * 1024;

  // The process's helpers.
  static HelperThreads& shared();

  // Runs `work` on a helper thread. False when no thread runs the queue and none could be
  // started: the caller answers "failed" and completes its entry itself.
  bool run(std::function<void()> work);

  // For tests: the threads running now.
  std::size_t running();

 private:
  static void* thread_main(void* self);
  void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
};

}  // namespace libquorvane::internal_relay::ui_automation

#include "src/internal_relay/ui_automation/helper_threads.h"

#include <pthread.h>

#include <exception>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay::ui_automation {

namespace {
constexpr const char* kTarget = "libquorvane::internal_relay::ui_automation::helper";
}

HelperThreads& HelperThreads::shared() {
  // Never destroyed: detached helpers may still finish their work while the process exits.
  static auto* helpers = new HelperThreads;
  return *helpers;
}

bool HelperThreads::run(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  if (threads_ >= kMaxThreads) return true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  const int error = pthread_create(&thread, &attr, &HelperThreads::thread_main, this);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    if (threads_ > 0) return true;  // a running helper takes it
    queue_.pop_back();
    return false;
  }
  ++threads_;
  return true;
}

std::size_t HelperThreads::running() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void* HelperThreads::thread_main(void* self) {
  // "ui-automation-helper" cut to the 15 characters the kernel keeps (a longer name is refused).
  pthread_setname_np(pthread_self(), "ui-automation-h");
  static_cast<HelperThreads*>(self)->drain();
  return nullptr;
}

void HelperThreads::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        --threads_;
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      LOG_WARN(kTarget, "A window automation helper failed: {}", e.what());
    } catch (...) {
      LOG_WARN(kTarget, "A window automation helper failed");
    }
  }
}

}  // namespace libquorvane::internal_relay::ui_automation

#include "src/server/service/service.h"

#include <cstdlib>
#include <thread>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::service {

namespace {

class SystemSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Sleeper& system_sleeper() {
  // Never destroyed: service threads still sleep on it while the process exits.
  static SystemSleeper* const sleeper = new SystemSleeper;
  return *sleeper;
}

base::Error switch_marker() { return base::Error(std::string(kSwitch)); }

bool is_switch(const base::Error& error) { return error.message() == kSwitch; }

bool is_rerun(const base::Error& error) {
  return is_switch(error) || error.message() == kNewSubscriber;
}

bool uses_video_queue(const vqz::Message& message) {
  if (message.has_video_frame()) return true;
  return message.has_misc() && message.misc().has_switch_display();
}

void ServiceSubscriber::send(MessagePtr message) const {
  if (!message) return;
  const std::shared_ptr<MessageSender>& sender = uses_video_queue(*message) ? video : main;
  if (!sender) return;
  if (!sender->try_send(QueuedMessage{std::chrono::steady_clock::now(), std::move(message)})) {
    LOG_DEBUG(detail::kLogTarget, "Failed to send message to connection {}: queue closed", id);
  }
}

namespace detail {

void log_exit(const std::string& name) { LOG_INFO(kLogTarget, "Service {} exit", name); }

void log_enter_inner(const std::string& name) {
  LOG_DEBUG(kLogTarget, "Enter {} service inner loop", name);
}

void log_exit_inner(const std::string& name) {
  LOG_DEBUG(kLogTarget, "Exit {} service inner loop", name);
}

void log_body_error(const std::string& name, const base::Error& error) {
  LOG_ERROR(kLogTarget, "Error of {} service: {}", name, error.message());
}

void log_body_error_again(const std::string& name, const base::Error& error) {
  LOG_DEBUG(kLogTarget, "Error of {} service: {}", name, error.message());
}

void log_snapshot(const std::string& name) {
  LOG_INFO(kLogTarget, "Call snapshot of {} service", name);
}

void log_join_fault(const std::string& name) {
  LOG_ERROR(kLogTarget, "Failed to join thread for service {}, {}", name, "Any { .. }");
}

void thread_start_failed(const std::string& name, const std::system_error& error) {
  LOG_ERROR(kLogTarget, "Failed to start the thread of service {}: {}", name, error.what());
  std::abort();
}

}  // namespace detail

}  // namespace libquorvane::server::service

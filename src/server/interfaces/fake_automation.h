#pragma once

#include <mutex>
#include <vector>

#include "src/server/interfaces/automation.h"

namespace libquorvane::server::interfaces {

class FakeAutomation final : public Automation {
 public:
  void handle_request(const vqz::UiAutomationRequest&, const AutomationContext& context) override {
    std::lock_guard lock(mutex_);
    contexts_.push_back(context);
  }
  void connection_gone(std::int32_t conn_id) override {
    std::lock_guard lock(mutex_);
    gone_.push_back(conn_id);
  }
  void refuse_out_of_scope(const vqz::UiAutomationRequest& request,
                           const AutomationContext&) override {
    std::lock_guard lock(mutex_);
    refused_.push_back(request.id);
  }
  std::vector<std::uint64_t> refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  std::vector<AutomationContext> contexts() {
    std::lock_guard lock(mutex_);
    return contexts_;
  }
  std::vector<std::int32_t> gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  std::mutex mutex_;
  std::vector<AutomationContext> contexts_;
  std::vector<std::int32_t> gone_;
  std::vector<std::uint64_t> refused_;
};

}  // namespace libquorvane::server::interfaces

#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "src/server/interfaces/automation.h"

namespace libquorvane::server::interfaces {

class FakeAutomation final : public Automation {
 public:
  void handle_request(const vqz::UiAutomationRequest&, const AutomationContext& context) override {
    std::lock_guard lock(mutex_);
    contexts_.push_back(context);
    if (!hold_) return;
    if (context.unfinished)
      most_unfinished_ = std::max(most_unfinished_, context.unfinished->count.load());
    marks_.push_back(mark_unfinished(context.unfinished));
  }
  // With `hold`, each later request stays unfinished, as with a worker that has not got to it,
  // until `finish_held`.
  void hold_jobs(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return marks_.size();
  }
  void finish_held() {
    std::vector<std::shared_ptr<const void>> marks;
    {
      std::lock_guard lock(mutex_);
      marks.swap(marks_);
    }
  }
  // The most unfinished requests of the connection that a held request found before it.
  std::size_t most_unfinished_seen() {
    std::lock_guard lock(mutex_);
    return most_unfinished_;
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
  bool hold_ = false;
  std::vector<std::shared_ptr<const void>> marks_;
  std::size_t most_unfinished_ = 0;
};

}  // namespace libquorvane::server::interfaces

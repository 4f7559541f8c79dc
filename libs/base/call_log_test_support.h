#pragma once

// Test support: the calls a recording fake has seen, one line of text each, in order. Calls may
// come from any thread; a fake derives from it and records what it is asked.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace base::testing {

class CallLog {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(calls_mutex_);
    calls_.clear();
  }

 protected:
  void record(std::string call) {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
};

}  // namespace base::testing

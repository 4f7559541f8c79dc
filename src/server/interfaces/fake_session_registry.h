#pragma once

// Test support: a SessionRegistry that keeps the entries it is given, so a test sees which
// connections are registered and its end of all sessions reaches their channels.

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "src/server/interfaces/session_registry.h"

namespace libquorvane::server::interfaces {

class FakeSessionRegistry final : public SessionRegistry {
 public:
  void register_session(std::int32_t conn_id, SessionSender sender) override {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(conn_id, std::move(sender));
  }
  void unregister_session(std::int32_t conn_id) override {
    std::vector<SessionSender> removed;  // dropped after the lock
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == conn_id) {
        removed.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void end_all_sessions() override {
    std::lock_guard lock(mutex_);
    ++ends_;
    for (const auto& entry : entries_) (void)entry.second.send(ipc::Data{ipc::data::Close{}});
  }

  bool contains(std::int32_t conn_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [conn_id](const auto& entry) { return entry.first == conn_id; });
  }
  int ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int32_t, SessionSender>> entries_;
  int ends_ = 0;
};

}  // namespace libquorvane::server::interfaces

#pragma once

// A connection queue for tests: keeps every message it is handed, until it is closed.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/server/service/service.h"

namespace libquorvane::server::service::testing {

class RecordingSender final : public MessageSender {
 public:
  bool try_send(QueuedMessage item) override {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    return true;
  }
  void close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  std::vector<MessagePtr> messages() const {
    std::lock_guard guard(mutex_);
    std::vector<MessagePtr> out;
    for (const auto& item : items_) out.push_back(item.message);
    return out;
  }
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return items_.size();
  }
  // Waits (5 s at most) until `n` messages have arrived.
  bool wait_for(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return size() >= n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<QueuedMessage> items_;
  bool closed_ = false;
};

// A subscriber whose main and video queues are the given recorders.
inline ServiceSubscriber subscriber_of(ConnectionId id, std::shared_ptr<RecordingSender> main,
                                       std::shared_ptr<RecordingSender> video = nullptr) {
  return ServiceSubscriber{id, std::move(main), std::move(video)};
}

}  // namespace libquorvane::server::service::testing

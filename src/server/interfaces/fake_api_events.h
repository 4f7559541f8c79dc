#pragma once

#include <mutex>
#include <vector>

#include "src/server/interfaces/api_events.h"

namespace libquorvane::server::interfaces {

class FakeApiEvents final : public ApiEvents {
 public:
  std::shared_ptr<CloseListChannel> subscribe(
      const boost::asio::any_io_executor& executor) override {
    auto channel = std::make_shared<CloseListChannel>(executor, 8);
    std::lock_guard lock(mutex_);
    subscribers_.push_back(channel);
    return channel;
  }
  // Hands the list to every subscription still held; returns how many took it.
  int publish(const CloseList& ids) {
    std::lock_guard lock(mutex_);
    int taken = 0;
    for (const auto& weak : subscribers_) {
      if (auto channel = weak.lock()) taken += channel->try_send(boost::system::error_code{}, ids);
    }
    return taken;
  }
  int live() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& weak : subscribers_) n += weak.expired() ? 0 : 1;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CloseListChannel>> subscribers_;
};

}  // namespace libquorvane::server::interfaces

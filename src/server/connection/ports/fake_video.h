#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/server/connection/ports/video.h"

namespace libquorvane::server::connection::ports {

class FakeVideo final : public Video {
 public:
  void frame_feedback(std::int32_t display, std::int32_t conn_id,
                      std::chrono::steady_clock::time_point) override {
    record("feedback " + std::to_string(display) + " " + std::to_string(conn_id));
  }
  std::uint32_t target_bitrate() override { return bitrate; }
  void connection_gone(std::int32_t conn_id) override { record("gone " + std::to_string(conn_id)); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::uint32_t bitrate = 0;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace libquorvane::server::connection::ports

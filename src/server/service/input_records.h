#pragma once

// Records of local and peer input, written by the input service and read by the mouse-position
// service (the composition hands both the same). Each lies behind its own mutex.

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

namespace libquorvane::server::service {

inline constexpr std::int32_t kUnknownCoordinate = std::numeric_limits<std::int32_t>::min();

struct CursorPosition {
  std::int32_t x = kUnknownCoordinate;
  std::int32_t y = kUnknownCoordinate;
  std::chrono::steady_clock::time_point changed_at{};
  bool known() const { return x != kUnknownCoordinate && y != kUnknownCoordinate; }
};

// The latest cursor position on the local desktop.
class CursorPositionRecord {
 public:
  CursorPosition get() const {
    std::lock_guard guard(mutex_);
    return position_;
  }
  void set(std::int32_t x, std::int32_t y, std::chrono::steady_clock::time_point at) {
    std::lock_guard guard(mutex_);
    position_ = CursorPosition{x, y, at};
  }

 private:
  mutable std::mutex mutex_;
  CursorPosition position_;
};

struct PeerInput {
  std::int64_t time_ms = 0;  // since the Unix epoch
  std::int32_t connection_id = 0;
};

// The latest input that reached the desktop from a peer.
class PeerInputRecord {
 public:
  PeerInput get() const {
    std::lock_guard guard(mutex_);
    return input_;
  }
  void set(std::int64_t time_ms, std::int32_t connection_id) {
    std::lock_guard guard(mutex_);
    input_ = PeerInput{time_ms, connection_id};
  }

 private:
  mutable std::mutex mutex_;
  PeerInput input_;
};

}  // namespace libquorvane::server::service

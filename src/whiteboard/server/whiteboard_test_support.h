#pragma once

// What the overlay's endpoint handed to its loop, for the tests of the endpoint and its client.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "src/whiteboard/server/whiteboard_ipc.h"

namespace libquorvane::whiteboard::server {

class RecordingProxy final : public EventProxy {
 public:
  bool send(Pair pair) override {
    std::lock_guard lock(mutex_);
    pairs_.push_back(std::move(pair));
    changed_.notify_all();
    return open_;
  }
  // Sends fail from now on (the loop has ended), though they are still recorded.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // The pairs so far, once there are at least `n` (or after `limit`).
  std::vector<Pair> wait(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return pairs_.size() >= n; });
    return pairs_;
  }
  std::vector<Pair> pairs() {
    std::lock_guard lock(mutex_);
    return pairs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pair> pairs_;
  bool open_ = true;
};

// A pair's short text: "key Cursor(x,y,btns,text)", "key Clear", "key Exit".
inline std::string describe(const Pair& pair) {
  if (auto* c = std::get_if<ipc::custom_event::Cursor>(&pair.second.value))
    return pair.first + " Cursor(" + std::to_string(static_cast<int>(c->value.x)) + "," +
           std::to_string(static_cast<int>(c->value.y)) + "," + std::to_string(c->value.btns) +
           "," + c->value.text + ")";
  if (std::holds_alternative<ipc::custom_event::Clear>(pair.second.value))
    return pair.first + " Clear";
  return pair.first + " Exit";
}

inline std::vector<std::string> describe(const std::vector<Pair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(describe(p));
  return out;
}

}  // namespace libquorvane::whiteboard::server

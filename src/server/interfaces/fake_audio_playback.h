#pragma once

#include <mutex>
#include <vector>

#include "src/server/interfaces/audio_playback.h"

namespace libquorvane::server::interfaces {

// Keeps every started playback's receiver, so a test reads what reached it.
class FakeAudioPlayback final : public AudioPlayback {
 public:
  void start(PlaybackReceiver items) override {
    std::lock_guard lock(mutex_);
    started_.push_back(std::move(items));
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }
  // The items that reached playback `index` so far.
  std::vector<PlaybackItem> items(std::size_t index) {
    std::lock_guard lock(mutex_);
    std::vector<PlaybackItem> out;
    while (auto item = started_.at(index).try_receive()) out.push_back(std::move(*item));
    return out;
  }
  // Whether playback `index` has lost its sender.
  bool ended(std::size_t index) {
    std::lock_guard lock(mutex_);
    return started_.at(index).closed();
  }

 private:
  std::mutex mutex_;
  std::vector<PlaybackReceiver> started_;
};

}  // namespace libquorvane::server::interfaces

#pragma once

#include <mutex>
#include <vector>

#include "src/server/interfaces/audio_input.h"

namespace libquorvane::server::interfaces {

class FakeAudioInput final : public AudioInput {
 public:
  std::optional<std::string> default_source() override { return source; }
  void switch_input(std::optional<std::string> to, bool restore) override {
    std::lock_guard lock(mutex_);
    inputs_.push_back((to ? *to : std::string("(none)")) + (restore ? " restore" : ""));
  }
  // Every switch_input call: the source or "(none)", then " restore" when it was set.
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

  std::optional<std::string> source;

 private:
  std::mutex mutex_;
  std::vector<std::string> inputs_;
};

}  // namespace libquorvane::server::interfaces

#pragma once

// Recording audio: "play_format <rate>/<channels>", "play_frame <bytes>", "default_source",
// "switch_input <source or (none)>", "subscribe <id>", "unsubscribe <id>". Subscriber ids count
// from 1; the test keeps the subscribers' senders to feed them.

#include <map>
#include <mutex>
#include <string>

#include "libs/base/call_log_test_support.h"
#include "src/client/interfaces/audio.h"

namespace libquorvane::client::interfaces {

class FakeAudio final : public Audio, public base::testing::CallLog {
 public:
  void play_format(const vqz::AudioFormat& format) override {
    record("play_format " + std::to_string(format.sample_rate) + "/" +
           std::to_string(format.channels));
  }
  void play_frame(const vqz::AudioFrame& frame) override {
    record("play_frame " + std::to_string(frame.data.size()));
  }
  std::optional<std::string> default_source() override {
    record("default_source");
    std::lock_guard lock(mutex_);
    return source_;
  }
  void switch_input(std::optional<std::string> source) override {
    record("switch_input " + (source ? *source : std::string("(none)")));
  }
  std::uint64_t subscribe(vqz_common::runtime::ChannelSender<AudioMessage> messages) override {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++last_id_;
      subscribers_.emplace(id, std::move(messages));
    }
    record("subscribe " + std::to_string(id));
    return id;
  }
  void unsubscribe(std::uint64_t id) override {
    {
      std::lock_guard lock(mutex_);
      subscribers_.erase(id);
    }
    record("unsubscribe " + std::to_string(id));
  }

  void set_default_source(std::optional<std::string> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }
  // Delivers a message to the subscriber `id`; false when it is gone or its receiver is.
  bool deliver(std::uint64_t id, AudioMessage message) {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(id);
    return it != subscribers_.end() && it->second.send(std::move(message));
  }
  // Drops the subscriber's sender (the audio service stopped delivering).
  void drop_sender(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> source_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, vqz_common::runtime::ChannelSender<AudioMessage>> subscribers_;
};

}  // namespace libquorvane::client::interfaces

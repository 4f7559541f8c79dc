#pragma once

// The session services' playback of a voice call: a thread of its own that plays what its
// channel brings, a format first and then the peer's audio frames. It ends once its channel's
// sender is gone.

#include <memory>
#include <variant>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"

namespace libquorvane::server::interfaces {

using PlaybackItem = std::variant<vqz::AudioFormat, vqz::AudioFrame>;
using PlaybackSender = vqz_common::runtime::ChannelSender<PlaybackItem>;
using PlaybackReceiver = vqz_common::runtime::ChannelReceiver<PlaybackItem>;

class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  // Starts the playback thread (detached) on `items`.
  virtual void start(PlaybackReceiver items) = 0;
};

// Plays through the sound server. Each format the peer sends starts a playback while the one
// before drains its sound, so a peer that sends format after format would have threads and
// sound-server streams pile up: at most `kMaxThreads` play at once in the process, and a start
// beyond them drops its channel (the call's sends then fail).
class ProgramAudioPlayback final : public AudioPlayback {
 public:
  static constexpr int kMaxThreads = 8;
  void start(PlaybackReceiver items) override;
  // The playback threads running now.
  static int running();
};

}  // namespace libquorvane::server::interfaces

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

// Not built yet: the thread takes the items and drops them.
class ProgramAudioPlayback final : public AudioPlayback {
 public:
  void start(PlaybackReceiver items) override;
};

}  // namespace libquorvane::server::interfaces

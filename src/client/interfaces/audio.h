#pragma once

// The process's audio as the controlling side uses it: playback of the peer's audio, and, for a
// voice call, the local input and the audio service that captures and encodes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"

namespace libquorvane::client::interfaces {

// What the audio service hands its subscribers: ready messages (audio frames, and the audio
// format as a Misc), shared between the subscribers.
using AudioMessage = std::shared_ptr<const vqz::Message>;

class Audio {
 public:
  virtual ~Audio() = default;

  // Playback of the peer's audio.
  virtual void play_format(const vqz::AudioFormat& format) = 0;
  virtual void play_frame(const vqz::AudioFrame& frame) = 0;

  // Voice-call capture.
  // The sound server's default source; none when it cannot be found.
  virtual std::optional<std::string> default_source() = 0;
  // Stores the requested audio input (none: the default) and restarts the audio service when it
  // changed.
  virtual void switch_input(std::optional<std::string> source) = 0;
  // Subscribes `messages` to the audio service "audio" under a new subscriber id, returned.
  virtual std::uint64_t subscribe(vqz_common::runtime::ChannelSender<AudioMessage> messages) = 0;
  // Removes the subscriber from the audio service.
  virtual void unsubscribe(std::uint64_t id) = 0;
};

}  // namespace libquorvane::client::interfaces

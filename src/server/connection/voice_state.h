#pragma once

// The connection's side of a voice call: the peer's pending request and the playback of its
// audio. `voice_call_active` stays a field of the record, read by several families.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/server/interfaces/audio_playback.h"

namespace libquorvane::server::connection {

// The most audio items (the format and frames) waiting for the playback thread: about a second
// of 10 ms packets, while the playback itself keeps 200 ms.
inline constexpr std::size_t kMaxQueuedAudio = 100;

struct VoiceState {
  // Wall-clock milliseconds of the peer's pending request; 0: none. The answer takes it.
  std::int64_t request_time = 0;
  // Feeds the playback started by the peer's latest audio format.
  std::optional<interfaces::PlaybackSender> audio;
  // The playback has kMaxQueuedAudio items waiting: the peer's frames are being dropped.
  bool audio_dropping = false;
};

}  // namespace libquorvane::server::connection

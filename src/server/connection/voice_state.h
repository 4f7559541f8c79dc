#pragma once

// The connection's side of a voice call: the peer's pending request and the playback of its
// audio. `voice_call_active` stays a field of the record, read by several families.

#include <cstdint>
#include <optional>

#include "src/server/interfaces/audio_playback.h"

namespace libquorvane::server::connection {

struct VoiceState {
  // Wall-clock milliseconds of the peer's pending request; 0: none. The answer takes it.
  std::int64_t request_time = 0;
  // Feeds the playback started by the peer's latest audio format.
  std::optional<interfaces::PlaybackSender> audio;
};

}  // namespace libquorvane::server::connection

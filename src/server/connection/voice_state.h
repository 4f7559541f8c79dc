#pragma once

// The connection's side of a voice call: the peer's pending request and the playback of its
// audio. `voice_call_active` stays a field of the record, read by several families.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "libs/vqz_common/runtime/rate_limit.h"
#include "src/server/interfaces/audio_playback.h"

namespace libquorvane::server::connection {

// The most audio items (the format and frames) waiting for the playback thread: about a second
// of 10 ms packets, while the playback itself keeps 200 ms.
inline constexpr std::size_t kMaxQueuedAudio = 100;
inline constexpr std::chrono::seconds kUnplayedFrameLogInterval{5};

struct VoiceState {
  // Wall-clock milliseconds of the peer's pending request; 0: none. The answer takes it.
  std::int64_t request_time = 0;
  // Feeds the playback started by the peer's latest audio format.
  std::optional<interfaces::PlaybackSender> audio;
  // The playback has kMaxQueuedAudio items waiting: the peer's frames are being dropped.
  bool audio_dropping = false;
  // Frames that came with no playback to take them: the warning is written once per interval
  // (with how many came), not once per frame a peer sends.
  std::unique_ptr<vqz_common::runtime::RateLimitGate> unplayed_frames =
      std::make_unique<vqz_common::runtime::RateLimitGate>(kUnplayedFrameLogInterval);
};

}  // namespace libquorvane::server::connection

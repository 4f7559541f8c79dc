#pragma once

// The video streaming a connection feeds back to: per-display frame feedback, the quality
// controller's target bit rate and the end of the connection's per-display state.

#include <chrono>
#include <cstdint>
#include <memory>

namespace libquorvane::server::connection::ports {

class Video {
 public:
  virtual ~Video() = default;
  // The connection took a frame of `display` that was queued at `queued_at`.
  virtual void frame_feedback(std::int32_t display, std::int32_t conn_id,
                              std::chrono::steady_clock::time_point queued_at) = 0;
  // The quality controller's current target bit rate.
  virtual std::uint32_t target_bitrate() = 0;
  // The connection's per-display video state is gone.
  virtual void connection_gone(std::int32_t conn_id) = 0;
};

// Not built yet: no feedback kept, bit rate 0.
std::shared_ptr<Video> program_video();

}  // namespace libquorvane::server::connection::ports

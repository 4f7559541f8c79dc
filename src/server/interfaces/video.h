#pragma once

// The video streaming a connection feeds back to: per-display frame feedback, the quality
// controller's target bit rate and the end of the connection's per-display state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"

namespace libquorvane::server::service {
class Service;
}

namespace libquorvane::server::interfaces {

// A window-automation worker's request for one frame of a display, and its answer: the image,
// or an error text.
struct CaptureRequest {
  std::string id;
};
struct CaptureReply {
  std::string id;
  std::string error;
  std::vector<std::uint8_t> image;
};
using CaptureReplySender = vqz_common::runtime::ChannelSender<CaptureReply>;

// A peer's image-quality choice as the quality controller takes it, with its ratio: Best 1.5,
// Balanced 0.67, Low 0.5, a custom one its own (0.2 to 40.0).
struct ImageQualityChoice {
  enum class Kind { kLow, kBalanced, kBest, kCustom };
  Kind kind = Kind::kBalanced;
  double ratio = 0.67;
  bool operator==(const ImageQualityChoice&) const = default;
};

// The kind of source a video service streams.
enum class VideoSource { kMonitor, kCamera };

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

  // The video service of a source, named by its kind and index ("monitor1", "camera0"), with
  // its thread started; none when no service can be made for it.
  virtual std::shared_ptr<service::Service> video_service_new(VideoSource source,
                                                              std::size_t index) = 0;
  // Enumerates the camera devices afresh: how many there are.
  virtual std::size_t camera_count() = 0;

  // Hands the request to the video service of that name, which answers on `reply` (or drops it).
  virtual void hand_capture_request(const std::string& service_name, CaptureRequest request,
                                    CaptureReplySender reply) = 0;

  // The quality controller's entry of the connection. The controller applies the image quality
  // of the entry stamped last (wall-clock milliseconds) among all connections.
  virtual void set_image_quality(std::int32_t conn_id, const ImageQualityChoice& choice,
                                 std::int64_t stamp_ms) = 0;
  // The peer's own frame rate, 1 to 120.
  virtual void set_custom_fps(std::int32_t conn_id, std::uint32_t fps) = 0;
  // The peer's automatic frame-rate choice, 1 to 120; ignored while the controller has no entry.
  virtual void set_auto_fps(std::int32_t conn_id, std::uint32_t fps) = 0;
  // Whether the peer records the session.
  virtual void set_record(std::int32_t conn_id, bool recording) = 0;
  // The connection's delay probe was answered after `delay_ms` (whole milliseconds).
  virtual void probe_answered(std::int32_t conn_id, std::uint32_t delay_ms) = 0;
  // The connection's last delay probe is still unanswered `elapsed_ms` after it was sent.
  virtual void probe_overdue(std::int32_t conn_id, std::uint64_t elapsed_ms) = 0;
  // The encoder's codec choice takes the peer's decoding abilities into account.
  virtual void update_decoding(std::int32_t conn_id, const vqz::SupportedDecoding& decoding) = 0;
};

// Not built yet: no feedback kept, bit rate 0, no video service made, no camera found.
class ProgramVideo final : public Video {
 public:
  void frame_feedback(std::int32_t display, std::int32_t conn_id,
                      std::chrono::steady_clock::time_point queued_at) override;
  std::uint32_t target_bitrate() override;
  void connection_gone(std::int32_t conn_id) override;
  std::shared_ptr<service::Service> video_service_new(VideoSource source,
                                                      std::size_t index) override;
  std::size_t camera_count() override;
  void hand_capture_request(const std::string& service_name, CaptureRequest request,
                            CaptureReplySender reply) override;
  void set_image_quality(std::int32_t conn_id, const ImageQualityChoice& choice,
                         std::int64_t stamp_ms) override;
  void set_custom_fps(std::int32_t conn_id, std::uint32_t fps) override;
  void set_auto_fps(std::int32_t conn_id, std::uint32_t fps) override;
  void set_record(std::int32_t conn_id, bool recording) override;
  void probe_answered(std::int32_t conn_id, std::uint32_t delay_ms) override;
  void probe_overdue(std::int32_t conn_id, std::uint64_t elapsed_ms) override;
  void update_decoding(std::int32_t conn_id, const vqz::SupportedDecoding& decoding) override;
};

}  // namespace libquorvane::server::interfaces

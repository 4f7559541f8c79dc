#pragma once

// The connection's view of video streaming: its frame feedback reaches the display's video
// service, its quality wishes and delay probes the quality controller, its peer's decoding
// abilities the one codec negotiation of the server; it makes the video services of displays
// and cameras.

#include <cstddef>
#include <functional>
#include <memory>

#include "libs/pixora/src/common/codec.h"
#include "src/server/cursor_service/cursor_service.h"
#include "src/server/display_service/display_service.h"
#include "src/server/interfaces/session_services.h"
#include "src/server/interfaces/video.h"
#include "src/server/video_qos/video_qos.h"
#include "src/server/video_service/video_registry.h"
#include "src/server/video_service/video_service.h"

namespace libquorvane::server::video_service {

struct VideoPortDeps {
  VideoRegistry* registry = nullptr;
  video_qos::QosController* qos = nullptr;
  pixora::common::CodecNegotiation* negotiation = nullptr;
  // A new video service with its thread started.
  std::function<VideoService(interfaces::VideoSource, std::size_t)> make_service;
  // The cameras enumerated afresh: how many.
  std::function<std::size_t()> camera_count;
};

class VideoPort final : public interfaces::Video {
 public:
  explicit VideoPort(VideoPortDeps deps) : deps_(std::move(deps)) {}

  void frame_feedback(std::int32_t display, std::int32_t conn_id,
                      std::chrono::steady_clock::time_point queued_at) override;
  std::uint32_t target_bitrate() override;
  // Wakes every run waiting for the connection, drops its screenshot requests, its quality
  // controller entry and its decoding abilities.
  void connection_gone(std::int32_t conn_id) override;
  std::shared_ptr<service::Service> video_service_new(interfaces::VideoSource source,
                                                      std::size_t index) override;
  std::size_t camera_count() override;
  // A window-automation capture: answered with the next full frame of the named service's source
  // (as PNG), or an error text when that frame cannot be converted.
  void hand_capture_request(const std::string& service_name, interfaces::CaptureRequest request,
                            interfaces::CaptureReplySender reply) override;
  void set_image_quality(std::int32_t conn_id, const interfaces::ImageQualityChoice& choice,
                         std::int64_t stamp_ms) override;
  void set_custom_fps(std::int32_t conn_id, std::uint32_t fps) override;
  void set_auto_fps(std::int32_t conn_id, std::uint32_t fps) override;
  void set_record(std::int32_t conn_id, bool recording) override;
  void probe_answered(std::int32_t conn_id, std::uint32_t delay_ms) override;
  void probe_overdue(std::int32_t conn_id, std::uint64_t elapsed_ms) override;
  void update_decoding(std::int32_t conn_id, const vqz::SupportedDecoding& decoding) override;

 private:
  VideoPortDeps deps_;
};

// The quality controller's form of a peer's image-quality choice.
video_qos::TargetQuality target_quality_of(const interfaces::ImageQualityChoice& choice);

// The server's display and cursor records a connection's session services answer from; one left
// empty leaves its questions to the services below.
struct VideoSessionParts {
  display_service::DisplayService* display = nullptr;
  cursor_service::CursorCache* cursors = nullptr;
};

// Connection `conn_id`'s session services over `rest`, with its screenshot requests going to
// `registry` (only for an existing display or camera; dropped when the connection ends) and its
// peer's acknowledgements of video waking the runs that wait for it. With `parts`, a display's
// switch message and a resolution change are the display service's, and a cursor image by id
// comes from the server's cursor cache.
std::shared_ptr<interfaces::SessionServices> video_session_services(
    std::shared_ptr<interfaces::SessionServices> rest, std::int32_t conn_id,
    VideoRegistry& registry, VideoSessionParts parts = {});

}  // namespace libquorvane::server::video_service

#include "src/server/video_service/video_port.h"

#include <utility>

namespace libquorvane::server::video_service {
namespace pc = pixora::common;

video_qos::TargetQuality target_quality_of(const interfaces::ImageQualityChoice& choice) {
  using Kind = interfaces::ImageQualityChoice::Kind;
  switch (choice.kind) {
    case Kind::kBest:
      return video_qos::TargetQuality::best();
    case Kind::kLow:
      return video_qos::TargetQuality::low();
    case Kind::kCustom:
      return video_qos::TargetQuality::custom(static_cast<float>(choice.ratio));
    case Kind::kBalanced:
      break;
  }
  return video_qos::TargetQuality::balanced();
}

void VideoPort::frame_feedback(std::int32_t display, std::int32_t conn_id,
                               std::chrono::steady_clock::time_point queued_at) {
  if (display < 0) return;
  deps_.registry->report_frame_fetched(static_cast<std::size_t>(display), conn_id, queued_at);
}

std::uint32_t VideoPort::target_bitrate() { return deps_.qos->lock().bitrate(); }

void VideoPort::connection_gone(std::int32_t conn_id) {
  deps_.registry->report_frame_fetched_by_conn(conn_id, std::nullopt);
  deps_.registry->drop_screenshot_requests(conn_id);
  deps_.qos->lock().qos_remove_user(conn_id);
  if (deps_.negotiation) {
    deps_.negotiation->encoder_update_format(pc::PeerDecodingUpdate::remove(conn_id));
  }
}

std::shared_ptr<service::Service> VideoPort::video_service_new(interfaces::VideoSource source,
                                                               std::size_t index) {
  if (!deps_.make_service) return nullptr;
  VideoService made = deps_.make_service(source, index);
  return made.service ? made.service.service() : nullptr;
}

std::size_t VideoPort::camera_count() { return deps_.camera_count ? deps_.camera_count() : 0; }

void VideoPort::hand_capture_request(const std::string& service_name,
                                     interfaces::CaptureRequest request,
                                     interfaces::CaptureReplySender reply) {
  // The service's next captured frame answers it; a name that stands for no source closes the
  // reply channel unanswered.
  const auto source = video_service_source(service_name);
  if (!source) return;
  deps_.registry->request_capture(source->first, source->second,
                                  PendingCapture{std::move(request), std::move(reply)});
}

void VideoPort::set_image_quality(std::int32_t conn_id,
                                  const interfaces::ImageQualityChoice& choice,
                                  std::int64_t stamp_ms) {
  deps_.qos->lock().qos_set_target_quality(conn_id, target_quality_of(choice), stamp_ms);
}

void VideoPort::set_custom_fps(std::int32_t conn_id, std::uint32_t fps) {
  if (fps > 120) return;
  deps_.qos->lock().qos_set_custom_fps(conn_id, static_cast<std::int32_t>(fps));
}

void VideoPort::set_auto_fps(std::int32_t conn_id, std::uint32_t fps) {
  deps_.qos->lock().qos_set_auto_adjust_fps(conn_id, fps);
}

void VideoPort::set_record(std::int32_t conn_id, bool recording) {
  deps_.qos->lock().qos_set_recording(conn_id, recording);
}

void VideoPort::probe_answered(std::int32_t conn_id, std::uint32_t delay_ms) {
  deps_.qos->lock().video_qos_update(conn_id, delay_ms);
}

void VideoPort::probe_overdue(std::int32_t conn_id, std::uint64_t elapsed_ms) {
  deps_.qos->lock().qos_reply_overdue(conn_id, elapsed_ms);
}

void VideoPort::update_decoding(std::int32_t conn_id, const vqz::SupportedDecoding& decoding) {
  if (!deps_.negotiation) return;
  deps_.negotiation->encoder_update_format(pc::PeerDecodingUpdate::update(conn_id, decoding));
}

namespace {

class VideoSessionServices final : public interfaces::SessionServices {
 public:
  VideoSessionServices(std::shared_ptr<interfaces::SessionServices> rest, std::int32_t conn_id,
                       VideoRegistry& registry, VideoSessionParts parts)
      : rest_(std::move(rest)), conn_id_(conn_id), registry_(registry), parts_(parts) {}

  void apply_clipboards(std::vector<vqz::Clipboard> clipboards) override {
    rest_->apply_clipboards(std::move(clipboards));
  }
  base::Result<void> restart(int request) override { return rest_->restart(request); }
  std::optional<std::string> remote_quit_refusal(std::int32_t conn_id, bool agent) override {
    return rest_->remote_quit_refusal(conn_id, agent);
  }
  void quit_host() override { rest_->quit_host(); }
  void privacy_mode_on(interfaces::PrivacyModeOn request) override {
    rest_->privacy_mode_on(std::move(request));
  }
  void port_forward_channel(std::int32_t conn_id, const vqz::PortForwardChannel& channel) override {
    rest_->port_forward_channel(conn_id, channel);
  }
  void process_request(const interfaces::ProcessRunOrigin& origin,
                       const vqz::ProcessRequest& request) override {
    rest_->process_request(origin, request);
  }
  void end_process_runs(std::int32_t conn_id) override { rest_->end_process_runs(conn_id); }
  void register_screenshot(bool camera, std::int32_t display, std::string sid,
                           std::shared_ptr<service::MessageSender> outbound) override {
    registry_.request_screenshot(
        camera ? interfaces::VideoSource::kCamera : interfaces::VideoSource::kMonitor, display,
        conn_id_, std::move(sid), std::move(outbound));
  }
  void video_received(std::int32_t conn_id, std::int64_t) override {
    registry_.report_frame_fetched_by_conn(conn_id, std::chrono::steady_clock::now());
  }
  std::optional<vqz::Message> display_info(std::int32_t display, bool camera) override {
    if (!parts_.display) return rest_->display_info(display, camera);
    if (display < 0) return std::nullopt;
    return parts_.display->displays_and_cameras_info(static_cast<std::size_t>(display),
                                                     std::nullopt, camera);
  }
  void change_resolution(std::int32_t current, std::optional<std::int32_t> display,
                         std::optional<vqz::Resolution> resolution) override {
    if (!parts_.display) return rest_->change_resolution(current, display, std::move(resolution));
    const std::int32_t index = display.value_or(current);
    if (index < 0) return;
    if (resolution)
      parts_.display->display_resolution_change(*resolution, static_cast<std::size_t>(index));
    else
      parts_.display->display_resolution_restore(static_cast<std::size_t>(index));
  }
  std::optional<vqz::CursorData> cursor_data(std::uint64_t id) override {
    if (!parts_.cursors) return rest_->cursor_data(id);
    const service::MessagePtr cached = parts_.cursors->get(id);
    if (!cached || !cached->has_cursor_data()) return std::nullopt;
    return cached->cursor_data();
  }

 private:
  std::shared_ptr<interfaces::SessionServices> rest_;
  const std::int32_t conn_id_;
  VideoRegistry& registry_;
  const VideoSessionParts parts_;
};

}  // namespace

std::shared_ptr<interfaces::SessionServices> video_session_services(
    std::shared_ptr<interfaces::SessionServices> rest, std::int32_t conn_id,
    VideoRegistry& registry, VideoSessionParts parts) {
  return std::make_shared<VideoSessionServices>(std::move(rest), conn_id, registry, parts);
}

}  // namespace libquorvane::server::video_service

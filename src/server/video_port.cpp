#include "src/server/video_port.h"

#include <utility>

#include "libs/base/display_server.h"
#include "libs/pixora/src/common/camera.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"
#include "src/server/capture_wiring.h"
#include "src/server/display_service/display_service.h"
#include "src/server/video_service_program.h"

namespace libquorvane::server {
namespace {

namespace pc = pixora::common;

class ConfigCodecOptions final : public pc::CodecOptions {
 public:
  std::string get_option(const std::string& key) override {
    return vqz_common::config::get_option(key);
  }
  void set_option(const std::string& key, const std::string& value) override {
    vqz_common::config::set_option(key, value);
  }
};

}  // namespace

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
  video_service::VideoService made = deps_.make_service(source, index);
  return made.service ? made.service.service() : nullptr;
}

std::size_t VideoPort::camera_count() { return deps_.camera_count ? deps_.camera_count() : 0; }

void VideoPort::hand_capture_request(const std::string& service_name,
                                     interfaces::CaptureRequest request,
                                     interfaces::CaptureReplySender reply) {
  interfaces::CaptureReply answer;
  answer.id = std::move(request.id);
  answer.error = "No frame capture for automation from " + service_name;
  reply.send(std::move(answer));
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

pc::CodecOptions& process_codec_options() {
  static ConfigCodecOptions* options = new ConfigCodecOptions();
  return *options;
}

ServerVideoObjects::ServerVideoObjects()
    : qos(base::system_clock(),
          [](std::string_view key) { return vqz_common::config::get_option(key); }) {}

// Never destroyed: the video services' detached threads still use them while the process exits.
ServerVideoObjects& server_video_objects() {
  static auto* const objects = new ServerVideoObjects;
  return *objects;
}

pc::CodecNegotiation& process_codec_negotiation() {
  static pc::CodecNegotiation* negotiation = new pc::CodecNegotiation(process_codec_options());
  return *negotiation;
}

std::shared_ptr<interfaces::Video> video_port() {
  static std::shared_ptr<interfaces::Video> port = [] {
    auto encoder_ports =
        std::make_shared<video_service::EncoderSetupPorts>(video_service::EncoderSetupPorts{
            process_codec_negotiation(), [] { return vqz_common::config::get_id(); },
            [] { return common::video_save_directory(); },
            // No recording upload in this program yet: recordings stay on this machine.
            [] { return false; },
            []() -> std::optional<pc::RecordStateSender> { return std::nullopt; }});
    auto service_deps = std::make_shared<const video_service::VideoServiceDeps>(
        program_video_service_deps(process_codec_negotiation(), encoder_ports));
    server_video_objects().registry.set_source_exists(
        [](interfaces::VideoSource source, std::size_t index) {
          if (source == interfaces::VideoSource::kCamera)
            return index < pc::process_cameras().list().size();
          return index < process_display_service().sync_displays_get().size();
        });
    VideoPortDeps deps;
    deps.registry = &server_video_objects().registry;
    deps.qos = &server_video_objects().qos;
    deps.negotiation = &process_codec_negotiation();
    deps.make_service = [service_deps](interfaces::VideoSource source, std::size_t index) {
      return video_service::video_service_new(service_deps, source, index);
    };
    deps.camera_count = []() -> std::size_t {
      auto cameras = pc::process_cameras().refresh();
      return cameras ? cameras->size() : 0;
    };
    return std::make_shared<VideoPort>(std::move(deps));
  }();
  return port;
}

namespace {

class VideoLogonHost final : public interfaces::LogonHost {
 public:
  explicit VideoLogonHost(std::shared_ptr<interfaces::LogonHost> rest) : rest_(std::move(rest)) {}

  std::string active_username() override { return rest_->active_username(); }
  bool is_nologin_shell_user() override { return rest_->is_nologin_shell_user(); }
  std::string display_server() override { return rest_->display_server(); }
  bool is_login_screen_wayland() override { return rest_->is_login_screen_wayland(); }
  std::optional<std::string> host_name() override { return rest_->host_name(); }

  vqz::SupportedEncoding supported_encoding() override { return pc::supported_encoding(); }
  void encoder_update_format(std::int32_t conn_id,
                             std::optional<vqz::SupportedDecoding> decoding) override {
    process_codec_negotiation().encoder_update_format(
        decoding ? pc::PeerDecodingUpdate::update(conn_id, std::move(*decoding))
                 : pc::PeerDecodingUpdate::new_only_vp9(conn_id));
  }
  void register_video_quality(std::int32_t conn_id, bool) override {
    // The controller reads "enable-abr" itself.
    server_video_objects().qos.lock().qos_add_user(conn_id);
  }

  boost::asio::awaitable<base::Result<void>> capture_session_setup() override {
    // Fills the shared capture table that display_list reads on Wayland (a no-op on X11).
    co_return co_await wayland_capture().portal_input_new_session();
  }
  base::Result<std::vector<interfaces::DisplayEntry>> display_list() override {
    std::vector<interfaces::DisplayEntry> entries;
    if (base::is_x11()) {
      auto displays = pc::display_list_all();
      if (!displays) return std::unexpected(displays.error());
      for (auto& info : process_display_service().display_list_update(*displays)) {
        entries.push_back({std::move(info), entries.empty()});
      }
      return entries;
    }
    auto listed = wayland_capture().capturer_display_info_get();
    if (!listed) return std::unexpected(listed.error());
    for (auto& info : listed->first) {
      const bool primary = entries.size() == listed->second;
      entries.push_back({std::move(info), primary});
    }
    return entries;
  }
  std::vector<vqz::DisplayInfo> display_list_update(
      std::vector<interfaces::DisplayEntry> list) override {
    return rest_->display_list_update(std::move(list));
  }
  std::optional<std::vector<vqz::Resolution>> resolutions(std::string_view name) override {
    return rest_->resolutions(name);
  }
  std::vector<vqz::DisplayInfo> cameras() override {
    auto cameras = pc::process_cameras().refresh();
    return cameras ? *cameras : pc::process_cameras().list();
  }
  std::optional<vqz::Resolution> camera_resolution(std::size_t index) override {
    auto resolution = pc::process_cameras().resolution(static_cast<std::uint32_t>(index));
    if (!resolution) return std::nullopt;
    return *resolution;
  }
  std::optional<vqz::MessageBox> wayland_screen_notice() override {
    return rest_->wayland_screen_notice();
  }
  void remove_wallpaper() override { rest_->remove_wallpaper(); }
  void record_agent_logon(const interfaces::AgentLogon& logon) override {
    rest_->record_agent_logon(logon);
  }

 private:
  std::shared_ptr<interfaces::LogonHost> rest_;
};

}  // namespace

namespace {

class VideoSessionServices final : public interfaces::SessionServices {
 public:
  VideoSessionServices(std::shared_ptr<interfaces::SessionServices> rest, std::int32_t conn_id,
                       video_service::VideoRegistry& registry)
      : rest_(std::move(rest)), conn_id_(conn_id), registry_(registry) {}

  void apply_clipboards(std::vector<vqz::Clipboard> clipboards) override {
    rest_->apply_clipboards(std::move(clipboards));
  }
  base::Result<void> restart(int request) override { return rest_->restart(request); }
  std::optional<std::string> remote_quit_refusal(std::int32_t conn_id, bool agent) override {
    return rest_->remote_quit_refusal(conn_id, agent);
  }
  void quit_host() override { rest_->quit_host(); }
  void privacy_mode_on(std::int32_t conn_id, const std::string& impl_key) override {
    rest_->privacy_mode_on(conn_id, impl_key);
  }
  void port_forward_channel(std::int32_t conn_id, const vqz::PortForwardChannel& channel) override {
    rest_->port_forward_channel(conn_id, channel);
  }
  void process_request(std::int32_t conn_id, const vqz::ProcessRequest& request) override {
    rest_->process_request(conn_id, request);
  }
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
    return rest_->display_info(display, camera);
  }
  void change_resolution(std::int32_t current, std::optional<std::int32_t> display,
                         std::optional<vqz::Resolution> resolution) override {
    rest_->change_resolution(current, display, std::move(resolution));
  }
  std::optional<vqz::CursorData> cursor_data(std::uint64_t id) override {
    return rest_->cursor_data(id);
  }

 private:
  std::shared_ptr<interfaces::SessionServices> rest_;
  const std::int32_t conn_id_;
  video_service::VideoRegistry& registry_;
};

}  // namespace

std::shared_ptr<interfaces::SessionServices> video_session_services(
    std::shared_ptr<interfaces::SessionServices> rest, std::int32_t conn_id,
    video_service::VideoRegistry& registry) {
  return std::make_shared<VideoSessionServices>(std::move(rest), conn_id, registry);
}

std::shared_ptr<interfaces::LogonHost> video_logon_host(
    std::shared_ptr<interfaces::LogonHost> rest) {
  return std::make_shared<VideoLogonHost>(std::move(rest));
}

}  // namespace libquorvane::server

#include "src/main/server_video_wiring.h"

#include <xcb/shm.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/platform/linux/display_server.h"
#include "libs/pixora/src/common/camera.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "src/common/startup/startup_helpers.h"
#include "src/platform/linux/active_user.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/video_service/encoder_setup.h"
#include "src/server/video_service/video_port.h"
#include "src/server/video_service/video_screenshot.h"
#include "src/server/video_service/video_service.h"

namespace quorvane {

namespace asio = boost::asio;
namespace pc = pixora::common;
namespace interfaces = libquorvane::server::interfaces;
namespace vs = libquorvane::server::video_service;
using libquorvane::server::display_service::DisplayService;
using libquorvane::server::wayland::WaylandCapture;

namespace {

class ConfigCodecOptions final : public pc::CodecOptions {
 public:
  std::string get_option(const std::string& key) override {
    return vqz_common::config::get_option(key);
  }
  void set_option(const std::string& key, const std::string& value) override {
    vqz_common::config::set_option(key, value);
  }
};

// What the login's view reaches of the video side.
struct ServerVideoParts {
  DisplayService& display;
  WaylandCapture& wayland;
  pc::Cameras& cameras;
  pc::CodecNegotiation& negotiation;
  libquorvane::server::video_qos::QosController& qos;
};

class VideoLogonHost final : public interfaces::LogonHost {
 public:
  VideoLogonHost(std::shared_ptr<interfaces::LogonHost> rest, ServerVideoParts parts)
      : rest_(std::move(rest)), parts_(parts) {}

  std::string active_username() override { return rest_->active_username(); }
  bool is_nologin_shell_user() override { return rest_->is_nologin_shell_user(); }
  std::string display_server() override { return rest_->display_server(); }
  bool is_login_screen_wayland() override { return rest_->is_login_screen_wayland(); }
  std::optional<std::string> host_name() override { return rest_->host_name(); }

  vqz::SupportedEncoding supported_encoding() override { return pc::supported_encoding(); }
  void encoder_update_format(std::int32_t conn_id,
                             std::optional<vqz::SupportedDecoding> decoding) override {
    parts_.negotiation.encoder_update_format(
        decoding ? pc::PeerDecodingUpdate::update(conn_id, std::move(*decoding))
                 : pc::PeerDecodingUpdate::new_only_vp9(conn_id));
  }
  void register_video_quality(std::int32_t conn_id, bool) override {
    // The controller reads "enable-abr" itself.
    parts_.qos.lock().qos_add_user(conn_id);
  }

  boost::asio::awaitable<::base::Result<void>> capture_session_setup() override {
    // Fills the shared capture table that display_list reads on Wayland (a no-op on X11).
    co_return co_await parts_.wayland.portal_input_new_session();
  }
  ::base::Result<std::vector<interfaces::DisplayEntry>> display_list() override {
    std::vector<interfaces::DisplayEntry> entries;
    if (::base::platform::linux::is_x11()) {
      auto displays = pc::display_list_all();
      if (!displays) return std::unexpected(displays.error());
      for (auto& info : parts_.display.display_list_update(*displays)) {
        entries.push_back({std::move(info), entries.empty()});
      }
      return entries;
    }
    auto listed = parts_.wayland.capturer_display_info_get();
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
  // The modes the display service reads for the display's record (xrandr's listing).
  std::optional<std::vector<vqz::Resolution>> resolutions(std::string_view name) override {
    if (name.empty() || !parts_.display.deps().modes) return std::nullopt;
    return parts_.display.deps().modes->resolutions(name);
  }
  std::vector<vqz::DisplayInfo> cameras() override {
    auto cameras = parts_.cameras.refresh();
    return cameras ? *cameras : parts_.cameras.list();
  }
  std::optional<vqz::Resolution> camera_resolution(std::size_t index) override {
    auto resolution = parts_.cameras.resolution(static_cast<std::uint32_t>(index));
    if (!resolution) return std::nullopt;
    return *resolution;
  }
  // Until the Wayland capture has a display, the peer is told that the screen to share is chosen
  // on its side.
  std::optional<vqz::MessageBox> wayland_screen_notice() override {
    if (::base::platform::linux::is_x11() || !parts_.wayland.wayland_capture_is_empty())
      return std::nullopt;
    vqz::MessageBox notice;
    notice.msgtype = "nook-nocancel-hasclose";
    notice.title = "Wayland";
    notice.text = "Please Select the screen to be shared(Operate on the peer side).";
    return notice;
  }
  void remove_wallpaper() override { rest_->remove_wallpaper(); }
  void record_agent_logon(const interfaces::AgentLogon& logon) override {
    rest_->record_agent_logon(logon);
  }

 private:
  std::shared_ptr<interfaces::LogonHost> rest_;
  ServerVideoParts parts_;
};

// "true" when the X server gave no answer to the shared-memory version query, "false" when it
// answered with an error.
std::optional<std::string> x11_mit_shm_failure(const pc::Display& display) {
  const auto* x11 = std::get_if<pc::X11Display>(&display);
  if (!x11 || !x11->server || !x11->server->connection()) return std::nullopt;
  xcb_connection_t* connection = x11->server->connection();
  xcb_generic_error_t* error = nullptr;
  xcb_shm_query_version_reply_t* reply =
      xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), &error);
  std::optional<std::string> failure;
  if (error) {
    failure = "false";
  } else if (!reply) {
    failure = "true";
  }
  free(error);
  free(reply);
  return failure;
}

// The encoder over the server's ports, the configuration store's options, the screenshots of
// the registry, the holder of the process's privacy mode.
class ProgramVideoRunHost final : public vs::VideoRunHost {
 public:
  ProgramVideoRunHost(std::shared_ptr<vs::EncoderSetupPorts> ports, vs::VideoRegistry& registry)
      : ports_(std::move(ports)), registry_(registry) {}
  ::base::Result<vs::EncoderSetup> setup_encoder(std::uint32_t width, std::uint32_t height,
                                                 float ratio, bool client_record,
                                                 bool record_incoming, bool camera,
                                                 std::size_t index) override {
    return vs::setup_encoder(*ports_, width, height, ratio, client_record, record_incoming, camera,
                             index);
  }
  std::string get_option(std::string_view key) override {
    return vqz_common::config::get_option(key);
  }
  std::int32_t privacy_owner() override {
    return libquorvane::privacy_mode::process_privacy_mode().privacy_mode_conn_id().value_or(0);
  }
  void screenshot_offer(interfaces::VideoSource source, std::size_t index,
                        const pc::Frame& frame) override {
    vs::screenshot_offer(registry_, source, index, frame);
  }

 private:
  std::shared_ptr<vs::EncoderSetupPorts> ports_;
  vs::VideoRegistry& registry_;
};

// The capture library's displays (RandR on X11), the display service's copy of the list.
class ProgramVideoDisplays final : public vs::VideoDisplays {
 public:
  ProgramVideoDisplays(DisplayService& display, pc::CaptureErrorHook map_error)
      : display_(display), map_error_(std::move(map_error)) {}
  bool is_x11() override { return ::base::platform::linux::is_x11(); }
  ::base::Result<std::vector<pc::Display>> display_list_all() override {
    return pc::display_list_all();
  }
  ::base::Result<std::unique_ptr<pc::Capturer>> capturer_new(pc::Display display) override {
    return pc::capturer_new(std::move(display), map_error_);
  }
  std::optional<std::string> mit_shm_failure(const pc::Display& display) override {
    return x11_mit_shm_failure(display);
  }
  void display_list_update(const std::vector<pc::Display>& displays) override {
    display_.display_list_update(displays);
  }
  std::vector<vqz::DisplayInfo> sync_displays_get() override {
    return display_.sync_displays_get();
  }

 private:
  DisplayService& display_;
  const pc::CaptureErrorHook map_error_;
};

class ProgramVideoWayland final : public vs::VideoWaylandCapture {
 public:
  explicit ProgramVideoWayland(WaylandCapture& capture) : capture_(capture) {}
  ::base::Result<void> input_setup(asio::io_context& io) override {
    std::optional<::base::Result<void>> result;
    // Steps of the set-up that run elsewhere (the blocking pool) leave the context without
    // work of its own while they last: the guard keeps it running until the set-up ends.
    auto guard = asio::make_work_guard(io);
    asio::co_spawn(io, capture_.portal_input_new_session(),
                   [&](std::exception_ptr failure, ::base::Result<void> done) {
                     if (failure) {
                       result = ::base::make_error("the Wayland input set-up failed");
                     } else {
                       result = std::move(done);
                     }
                     guard.reset();
                   });
    io.restart();
    try {
      io.run();
    } catch (const std::exception& e) {
      return ::base::make_error(std::string("the Wayland input set-up failed: ") + e.what());
    }
    if (!result) return ::base::make_error("the Wayland input set-up did not finish");
    return std::move(*result);
  }
  void add_use() override { capture_.add_user(); }
  void release_use() override { capture_.wayland_capture_release(); }
  std::optional<libquorvane::server::wayland::CapturerDisplayInfo> record(
      std::size_t index) override {
    return capture_.record(index);
  }

 private:
  WaylandCapture& capture_;
};

// The capture's cameras.
class ProgramVideoCameras final : public vs::VideoCameras {
 public:
  explicit ProgramVideoCameras(pc::Cameras& cameras) : cameras_(cameras) {}
  std::vector<vqz::DisplayInfo> camera_list() override { return cameras_.list(); }
  ::base::Result<std::unique_ptr<pc::Capturer>> camera_open(std::size_t index) override {
    auto capturer = cameras_.capturer(static_cast<std::uint32_t>(index));
    if (!capturer) return std::unexpected(capturer.error());
    return std::unique_ptr<pc::Capturer>(std::move(*capturer));
  }

 private:
  pc::Cameras& cameras_;
};

}  // namespace

ServerVideo::ServerVideo(DisplayService& display, WaylandCapture& wayland, pc::Cameras& cameras,
                         pc::CaptureErrorHook map_error)
    : display_(display),
      wayland_(wayland),
      cameras_(cameras),
      qos_(::base::system_clock(),
           [](std::string_view key) { return vqz_common::config::get_option(key); }),
      codec_options_(std::make_unique<ConfigCodecOptions>()),
      negotiation_(*codec_options_) {
  auto encoder_ports = std::make_shared<vs::EncoderSetupPorts>(vs::EncoderSetupPorts{
      negotiation_, [] { return vqz_common::config::get_id(); },
      [] {
        return libquorvane::common::video_save_directory(
            [] { return libquorvane::platform::linux::get_active_username(); });
      },
      // No recording upload in this program yet: recordings stay on this machine.
      [] { return false; }, []() -> std::optional<pc::RecordStateSender> { return std::nullopt; }});
  auto service_deps = std::make_shared<vs::VideoServiceDeps>();
  service_deps->registry = &registry_;
  service_deps->qos = &qos_;
  service_deps->refresh_gates = &refresh_gates_;
  service_deps->negotiation = &negotiation_;
  service_deps->host = std::make_shared<ProgramVideoRunHost>(encoder_ports, registry_);
  service_deps->displays = std::make_shared<ProgramVideoDisplays>(display_, std::move(map_error));
  service_deps->wayland = std::make_shared<ProgramVideoWayland>(wayland_);
  service_deps->cameras = std::make_shared<ProgramVideoCameras>(cameras_);
  registry_.set_source_exists([this](interfaces::VideoSource source, std::size_t index) {
    if (source == interfaces::VideoSource::kCamera) return index < cameras_.list().size();
    return index < display_.sync_displays_get().size();
  });
  vs::VideoPortDeps deps;
  deps.registry = &registry_;
  deps.qos = &qos_;
  deps.negotiation = &negotiation_;
  deps.make_service = [service_deps = std::shared_ptr<const vs::VideoServiceDeps>(service_deps)](
                          interfaces::VideoSource source, std::size_t index) {
    return vs::video_service_new(service_deps, source, index);
  };
  deps.camera_count = [this]() -> std::size_t {
    auto cameras = cameras_.refresh();
    return cameras ? cameras->size() : 0;
  };
  port_ = std::make_shared<vs::VideoPort>(std::move(deps));
}

std::shared_ptr<interfaces::LogonHost> ServerVideo::video_logon_host(
    std::shared_ptr<interfaces::LogonHost> rest) {
  return std::make_shared<VideoLogonHost>(
      std::move(rest), ServerVideoParts{display_, wayland_, cameras_, negotiation_, qos_});
}

std::shared_ptr<interfaces::SessionServices> ServerVideo::video_session_services(
    std::shared_ptr<interfaces::SessionServices> rest, std::int32_t conn_id,
    libquorvane::server::cursor_service::CursorCache& cursors) {
  return vs::video_session_services(std::move(rest), conn_id, registry_,
                                    vs::VideoSessionParts{&display_, &cursors});
}

}  // namespace quorvane

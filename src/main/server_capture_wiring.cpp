#include "src/main/server_capture_wiring.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/process_role.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/pipewire.h"
#include "libs/vqz_common/config/config_local.h"
#include "src/main/server_video_wiring.h"
#include "src/main/whiteboard_wiring.h"
#include "src/platform/linux/xrandr.h"
#include "src/server/window_focus/window_focus.h"

namespace quorvane {

namespace server = libquorvane::server;
namespace interfaces = libquorvane::server::interfaces;
namespace wayland = libquorvane::server::wayland;
namespace pw = pixora::wayland;

namespace {

class ConfigLocalOptions final : public pw::LocalOptions {
 public:
  std::string get_local_option(const std::string& key) override {
    return vqz_common::config::get_local_option(key);
  }
  void set_local_option(const std::string& key, const std::string& value) override {
    vqz_common::config::set_local_option(key, value);
  }
};

}  // namespace

pw::LocalOptions& config_local_options() {
  static ConfigLocalOptions options;
  return options;
}

namespace {

pw::PipelineDeps pipeline_deps() {
  pw::PipelineDeps deps;
  deps.server_running = [] { return pw::is_server_process_running(); };
  deps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return deps;
}

pw::PortalEnv portal_env(pw::LocalOptions& options, pixora::common::RdpSessionInfo& rdp) {
  pw::PortalEnv env;
  env.options = &options;
  env.stream_positions_known = &rdp.stream_positions_known;
  env.server_running = [] { return pw::is_server_process_running(); };
  return env;
}

const pw::PipewireTarget* pipewire_target(const pixora::common::Display& display) {
  const auto* target =
      std::get_if<std::shared_ptr<const pixora::common::WaylandCapturable>>(&display);
  if (target == nullptr) return nullptr;
  return dynamic_cast<const pw::PipewireTarget*>(target->get());
}

class ProgramWaylandSession final : public wayland::WaylandSession {
 public:
  explicit ProgramWaylandSession(wayland::OsNameAndVersion os) : os_(std::move(os)) {}
  bool is_x11() override { return ::base::platform::linux::is_x11(); }
  bool is_server_role() override { return ::base::platform::is_server_role(); }
  bool is_server_process_running() override { return pw::is_server_process_running(); }
  bool is_ubuntu_before_21() override { return wayland::is_ubuntu_before_21(os_); }
  std::string get_local_option(const std::string& key) override {
    return vqz_common::config::get_local_option(key);
  }
  // The connections' kinds do not reach the capture yet: none counts as remaining.
  bool remote_desktop_connection_left() override { return false; }

 private:
  const wayland::OsNameAndVersion os_;
};

class ProgramWaylandScreens final : public wayland::WaylandScreens {
 public:
  ProgramWaylandScreens(pw::PipewirePortalSource& source, pw::LocalOptions& options,
                        const CaptureInputSide& input, pixora::common::RdpSessionInfo& rdp,
                        pw::WaylandDisplayCache& displays,
                        const pixora::common::CaptureErrorHook& map_error)
      : source_(source),
        options_(options),
        input_(input),
        rdp_(rdp),
        displays_(displays),
        map_error_(map_error) {}

  ::base::Result<std::vector<pixora::common::Display>> display_list_all() override {
    const pixora::common::WaylandListing listing{rdp_, source_, map_error_};
    return pixora::common::display_list_all(&listing);
  }
  ::base::Result<void> fill_displays(std::vector<pixora::common::Display>& displays) override {
    pw::FillEnv env{portal_env(options_, rdp_), pipeline_deps(), [this] { return displays_.get(); },
                    // One pointer mover for the whole placement, dropped (and joined) with it.
                    [mover = std::shared_ptr<server::input_service::TemporaryMouseMoveHandle>(
                         input_.temporary_mouse_move())](std::int32_t x, std::int32_t y) {
                      mover->move_to(x, y);
                    }};
    return pw::fill_displays(rdp_, displays, env);
  }
  std::shared_ptr<const pw::WaylandDisplays> wayland_displays() override { return displays_.get(); }
  void wayland_displays_cache_clear() override { displays_.clear(); }
  pixora::common::Display with_logical_size(const pixora::common::Display& display,
                                            std::int32_t width, std::int32_t height) override {
    const auto* pipewire = pipewire_target(display);
    if (pipewire == nullptr) return display;
    auto copy = pipewire->capturable().copy();
    if (!copy) return display;
    copy->logical_width = static_cast<std::size_t>(width);
    copy->logical_height = static_cast<std::size_t>(height);
    return std::make_shared<const pw::PipewireTarget>(std::move(*copy), pipewire->deps(),
                                                      pipewire->map_error());
  }
  std::optional<std::int32_t> logical_height(const pixora::common::Display& display) override {
    const auto* pipewire = pipewire_target(display);
    if (pipewire == nullptr) return std::nullopt;
    return static_cast<std::int32_t>(pipewire->capturable().logical_height);
  }
  bool is_primary(const pixora::common::Display& display) override {
    const auto* pipewire = pipewire_target(display);
    return pipewire != nullptr && pipewire->capturable().primary;
  }
  ::base::Result<std::unique_ptr<pixora::common::Capturer>> capturer_new(
      pixora::common::Display display) override {
    return pixora::common::capturer_new(std::move(display), map_error_);
  }
  std::optional<pw::DesktopRect> desktop_rect() override {
    return pw::wayland_desktop_rect(displays_.get()->displays);
  }
  std::vector<pw::DisplayRect> display_rects() override {
    return pw::wayland_display_rects(displays_.get()->displays);
  }
  bool restore_supported(pixora::common::PortalSessionRecord& record) override {
    auto* holder = dynamic_cast<pw::PortalSessionHolder*>(&record);
    return holder != nullptr && holder->session().restore_supported;
  }

 private:
  pw::PipewirePortalSource& source_;
  pw::LocalOptions& options_;
  const CaptureInputSide& input_;
  pixora::common::RdpSessionInfo& rdp_;
  pw::WaylandDisplayCache& displays_;
  const pixora::common::CaptureErrorHook& map_error_;
};

class CaptureDisplays final : public interfaces::Displays {
 public:
  explicit CaptureDisplays(server::display_service::DisplayService& display) : display_(display) {}
  std::vector<interfaces::DisplayRect> current() override {
    std::vector<interfaces::DisplayRect> out;
    for (const auto& d : display_.sync_displays_get()) {
      out.push_back({d.x, d.y, d.width, d.height, d.scale});
    }
    return out;
  }

 private:
  server::display_service::DisplayService& display_;
};

class CaptureSessionTeardown final : public interfaces::SessionTeardown {
 public:
  CaptureSessionTeardown(std::shared_ptr<interfaces::SessionTeardown> rest, ServerCapture& capture,
                         std::function<void(std::int32_t)> relative_mouse_off)
      : rest_(std::move(rest)),
        capture_(capture),
        relative_mouse_off_(std::move(relative_mouse_off)) {}
  // The codec preferences and the quality entry of a connection leave with the connection's
  // close, through the video port (connection_gone); nothing is left for the teardown.
  void remove_codec_preferences(std::int32_t) override {}
  void video_quality_on_connection_close(std::int32_t) override {}
  // The input service's per-connection set is that of the connections moving the pointer
  // relatively: a connection that goes leaves it.
  void set_connection_flag(std::int32_t id, bool on) override {
    if (!on) relative_mouse_off_(id);
  }
  void clear_wallpaper() override { rest_->clear_wallpaper(); }
  std::vector<interfaces::ChangedResolution> changed_resolutions() override {
    std::vector<interfaces::ChangedResolution> out;
    for (const auto& [name, entry] : capture_.display_service().original_resolutions()) {
      out.push_back({name, entry.width, entry.height});
    }
    return out;
  }
  void clear_changed_resolutions() override {
    capture_.display_service().clear_original_resolutions();
  }
  ::base::Result<void> change_resolution(const std::string& display, std::int32_t width,
                                         std::int32_t height) override {
    return libquorvane::platform::linux::change_resolution_directly(
        display, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  }
  bool has_portal_session() override { return capture_.portal_session_held(); }
  void close_portal_session() override {
    capture_.wayland_capture().portal_session_release_if_unused();
  }
  void remove_whiteboard_item(const std::string& name) override {
    program_whiteboard_client().cursor_remove(name);
  }

 private:
  std::shared_ptr<interfaces::SessionTeardown> rest_;
  ServerCapture& capture_;
  std::function<void(std::int32_t)> relative_mouse_off_;
};

server::display_service::DisplayServiceDeps display_service_deps(
    const CaptureInputSide& input, pixora::common::Cameras& cameras,
    pw::WaylandDisplayCache& displays) {
  auto deps = server::display_service::DisplayServiceDeps::system(cameras, displays);
  deps.update_mouse_resolution = input.update_mouse_resolution;
  deps.layout_remap = input.layout_remap;
  return deps;
}

}  // namespace

ServerCapture::ServerCapture(vqz_common::runtime::BlockingLane blocking, CaptureInputSide input,
                             pixora::common::CaptureErrorHook map_error)
    : input_(std::move(input)),
      os_(wayland::read_os_name_and_version()),
      map_error_(std::move(map_error)),
      displays_(pw::DisplaySources::system()),
      local_options_(std::make_unique<ConfigLocalOptions>()),
      portal_source_(std::make_unique<pw::PipewirePortalSource>(
          portal_env(*local_options_, rdp_), pipeline_deps(), displays_, map_error_)),
      display_(display_service_deps(input_, cameras_, displays_)) {
  wayland::WaylandSetupDeps deps;
  deps.session = std::make_shared<ProgramWaylandSession>(os_);
  deps.screens = std::make_shared<ProgramWaylandScreens>(*portal_source_, *local_options_, input_,
                                                         rdp_, displays_, map_error_);
  deps.update_mouse_resolution = input_.update_mouse_resolution;
  deps.setup_rdp_input = [this]() -> boost::asio::awaitable<::base::Result<void>> {
    co_return input_.setup_rdp_input(rdp_);
  };
  deps.rdp = &rdp_;
  deps.display_service = &display_;
  deps.blocking = std::move(blocking);
  wayland_ = std::make_unique<wayland::WaylandCapture>(std::move(deps));
  video_ = std::make_unique<ServerVideo>(display_, *wayland_, cameras_, map_error_);
}

ServerCapture::~ServerCapture() = default;

void ServerCapture::fill_capture_bodies(server::StandardServiceDeps& deps) {
  deps.display = [this](server::service::PlainServiceHandle self, std::any&) {
    return display_.run(self);
  };
  deps.window_focus =
      server::window_focus::window_focus_body(server::window_focus::WindowFocusSources::system(
          [this] { return display_.sync_displays_get(); }));
}

pixora::common::CodecOptions& ServerCapture::codec_options() { return video_->codec_options(); }

bool ServerCapture::portal_session_held() { return wayland_->portal_session_held(); }

void ServerCapture::portal_state_release_task() { pw::portal_state_release_task(rdp_, displays_); }

std::shared_ptr<interfaces::Displays> ServerCapture::displays_port() {
  return std::make_shared<CaptureDisplays>(display_);
}

std::shared_ptr<interfaces::SessionTeardown> ServerCapture::session_teardown(
    std::shared_ptr<interfaces::SessionTeardown> rest) {
  return std::make_shared<CaptureSessionTeardown>(std::move(rest), *this,
                                                  input_.relative_mouse_off);
}

std::shared_ptr<interfaces::Video> ServerCapture::video_port() { return video_->video_port(); }

std::shared_ptr<interfaces::LogonHost> ServerCapture::video_logon_host(
    std::shared_ptr<interfaces::LogonHost> rest) {
  return video_->video_logon_host(std::move(rest));
}

std::shared_ptr<interfaces::SessionServices> ServerCapture::video_session_services(
    std::shared_ptr<interfaces::SessionServices> rest, std::int32_t conn_id) {
  return video_->video_session_services(std::move(rest), conn_id, cursors_);
}

}  // namespace quorvane

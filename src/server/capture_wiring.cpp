#include "src/server/capture_wiring.h"

#include <fstream>
#include <thread>

#include "libs/base/display_server.h"
#include "libs/base/platform/process_role.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/pipewire.h"
#include "libs/pixora/src/wayland/portal.h"
#include "libs/pixora/src/wayland/wayland_source.h"
#include "libs/vqz_common/config/config_local.h"
#include "src/platform/linux/xrandr.h"
#include "src/server/window_focus/window_focus.h"

namespace libquorvane::server {

namespace {

// Written once by the composition root before the server starts, read from then on.
CaptureInput installed_input;

class ConfigLocalOptions final : public pixora::wayland::LocalOptions {
 public:
  std::string get_local_option(const std::string& key) override {
    return vqz_common::config::get_local_option(key);
  }
  void set_local_option(const std::string& key, const std::string& value) override {
    vqz_common::config::set_local_option(key, value);
  }
};

pixora::wayland::LocalOptions& local_options() {
  static auto* options = new ConfigLocalOptions;
  return *options;
}

pixora::wayland::PipelineDeps pipeline_deps() {
  pixora::wayland::PipelineDeps deps;
  deps.server_running = [] { return pixora::wayland::is_server_process_running(); };
  deps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return deps;
}

pixora::wayland::PortalEnv portal_env() {
  pixora::wayland::PortalEnv env;
  env.options = &local_options();
  env.server_running = [] { return pixora::wayland::is_server_process_running(); };
  return env;
}

pixora::wayland::PipewirePortalSource& portal_source() {
  static auto* source = new pixora::wayland::PipewirePortalSource(portal_env(), pipeline_deps());
  return *source;
}

std::string unquoted(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

const pixora::wayland::PipewireTarget* pipewire_target(const pixora::common::Display& display) {
  const auto* target =
      std::get_if<std::shared_ptr<const pixora::common::WaylandCapturable>>(&display);
  if (target == nullptr) return nullptr;
  return dynamic_cast<const pixora::wayland::PipewireTarget*>(target->get());
}

class ProgramWaylandSession final : public wayland::WaylandSession {
 public:
  bool is_x11() override { return base::is_x11(); }
  bool is_server_role() override { return base::platform::is_server_role(); }
  bool is_server_process_running() override { return pixora::wayland::is_server_process_running(); }
  bool is_ubuntu_before_21() override {
    return wayland::is_ubuntu_before_21(os_name_and_version());
  }
  std::string get_local_option(const std::string& key) override {
    return vqz_common::config::get_local_option(key);
  }
  // The connections' kinds do not reach the capture yet: none counts as remaining.
  bool remote_desktop_connection_left() override { return false; }
};

class ProgramWaylandScreens final : public wayland::WaylandScreens {
 public:
  base::Result<std::vector<pixora::common::Display>> display_list_all() override {
    return pixora::common::display_list_all(&portal_source());
  }
  base::Result<void> fill_displays(std::vector<pixora::common::Display>& displays) override {
    pixora::wayland::FillEnv env{
        portal_env(), pipeline_deps(), [] { return pixora::wayland::wayland_displays_get(); },
        // One pointer mover for the whole placement, dropped (and joined) with it.
        [mover = std::shared_ptr<input_service::TemporaryMouseMoveHandle>(
             installed_input.pointer_mover ? installed_input.pointer_mover() : nullptr)](
            std::int32_t x, std::int32_t y) {
          if (mover) mover->move_to(x, y);
        }};
    return pixora::wayland::fill_displays(pixora::common::rdp_session_info(), displays, env);
  }
  std::shared_ptr<const pixora::wayland::WaylandDisplays> wayland_displays() override {
    return pixora::wayland::wayland_displays_get();
  }
  void wayland_displays_cache_clear() override { pixora::wayland::wayland_displays_cache_clear(); }
  pixora::common::Display with_logical_size(const pixora::common::Display& display,
                                            std::int32_t width, std::int32_t height) override {
    const auto* pipewire = pipewire_target(display);
    if (pipewire == nullptr) return display;
    auto copy = pipewire->capturable().copy();
    if (!copy) return display;
    copy->logical_width = static_cast<std::size_t>(width);
    copy->logical_height = static_cast<std::size_t>(height);
    return std::make_shared<const pixora::wayland::PipewireTarget>(std::move(*copy),
                                                                   pipewire->deps());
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
  base::Result<std::unique_ptr<pixora::common::Capturer>> capturer_new(
      pixora::common::Display display) override {
    return pixora::common::capturer_new(std::move(display));
  }
  std::optional<pixora::wayland::DesktopRect> desktop_rect() override {
    return pixora::wayland::wayland_desktop_rect_get();
  }
  std::vector<pixora::wayland::DisplayRect> display_rects() override {
    return pixora::wayland::wayland_display_rects_get();
  }
  bool restore_supported(pixora::common::PortalSessionRecord& record) override {
    auto* holder = dynamic_cast<pixora::wayland::PortalSessionHolder*>(&record);
    return holder != nullptr && holder->session().restore_supported;
  }
};

wayland::WaylandSetupDeps wayland_setup_deps() {
  wayland::WaylandSetupDeps deps;
  deps.session = std::make_shared<ProgramWaylandSession>();
  deps.screens = std::make_shared<ProgramWaylandScreens>();
  deps.update_mouse_resolution = uinput_mouse_resolution_update();
  deps.setup_rdp_input = []() -> boost::asio::awaitable<base::Result<void>> {
    if (!installed_input.setup_rdp_input) {
      co_return base::make_error("the input service is not available");
    }
    co_return installed_input.setup_rdp_input();
  };
  deps.rdp = &pixora::common::rdp_session_info();
  deps.display_service = &process_display_service();
  static auto* pool = new boost::asio::thread_pool(2);
  deps.blocking_pool = pool;
  return deps;
}

class CaptureDisplays final : public interfaces::Displays {
 public:
  std::vector<interfaces::DisplayRect> current() override {
    std::vector<interfaces::DisplayRect> out;
    for (const auto& d : process_display_service().sync_displays_get()) {
      out.push_back({d.x, d.y, d.width, d.height, d.scale});
    }
    return out;
  }
};

class CaptureSessionTeardown final : public interfaces::SessionTeardown {
 public:
  CaptureSessionTeardown(std::shared_ptr<interfaces::SessionTeardown> rest,
                         input_service::InputService& input)
      : rest_(std::move(rest)), input_(input) {}
  // The codec preferences and the quality entry of a connection leave with the connection's
  // close, through the video port (connection_gone); nothing is left for the teardown.
  void remove_codec_preferences(std::int32_t) override {}
  void video_quality_on_connection_close(std::int32_t) override {}
  // The input service's per-connection set is that of the connections moving the pointer
  // relatively: a connection that goes leaves it.
  void set_connection_flag(std::int32_t id, bool on) override {
    if (!on) input_.set_relative_mouse_active(id, false);
  }
  void clear_wallpaper() override { rest_->clear_wallpaper(); }
  std::vector<interfaces::ChangedResolution> changed_resolutions() override {
    std::vector<interfaces::ChangedResolution> out;
    for (const auto& [name, entry] : process_display_service().original_resolutions()) {
      out.push_back({name, entry.width, entry.height});
    }
    return out;
  }
  void clear_changed_resolutions() override {
    process_display_service().clear_original_resolutions();
  }
  base::Result<void> change_resolution(const std::string& display, std::int32_t width,
                                       std::int32_t height) override {
    return platform::linux::xrandr_change_resolution(display, width, height);
  }
  bool has_portal_session() override { return portal_session_held(); }
  void close_portal_session() override { wayland_capture().portal_session_release_if_unused(); }
  void remove_whiteboard_item(const std::string& name) override {
    rest_->remove_whiteboard_item(name);
  }

 private:
  std::shared_ptr<interfaces::SessionTeardown> rest_;
  input_service::InputService& input_;
};

}  // namespace

std::shared_ptr<interfaces::Displays> capture_displays_port() {
  return std::make_shared<CaptureDisplays>();
}

std::shared_ptr<interfaces::SessionTeardown> capture_session_teardown(
    std::shared_ptr<interfaces::SessionTeardown> rest, input_service::InputService& input) {
  return std::make_shared<CaptureSessionTeardown>(std::move(rest), input);
}

void install_capture_input(CaptureInput input) { installed_input = std::move(input); }

wayland::OsNameAndVersion os_name_and_version() {
  static const wayland::OsNameAndVersion os = [] {
    wayland::OsNameAndVersion out;
    std::ifstream file("/etc/os-release");
    std::string line;
    while (std::getline(file, line)) {
      if (line.starts_with("NAME=")) out.name = unquoted(line.substr(5));
      if (line.starts_with("VERSION_ID=")) out.version = unquoted(line.substr(11));
    }
    return out;
  }();
  return os;
}

display_service::MouseResolutionUpdate uinput_mouse_resolution_update() {
  return [](pixora::wayland::DesktopRect rect) -> boost::asio::awaitable<base::Result<void>> {
    if (!installed_input.update_mouse_resolution) {
      co_return base::make_error("the input service is not available");
    }
    auto update = installed_input.update_mouse_resolution(rect);
    co_return co_await std::move(update);
  };
}

display_service::DisplayService& process_display_service() {
  static auto* service = [] {
    auto deps = display_service::DisplayServiceDeps::system();
    deps.update_mouse_resolution = uinput_mouse_resolution_update();
    return new display_service::DisplayService(std::move(deps));
  }();
  return *service;
}

void fill_capture_bodies(StandardServiceDeps& deps) {
  deps.display = [](service::PlainServiceHandle self, std::any&) {
    return process_display_service().run(self);
  };
  deps.window_focus = window_focus::window_focus_body(window_focus::WindowFocusSources::system(
      [] { return process_display_service().sync_displays_get(); }));
}

wayland::WaylandCapture& wayland_capture() {
  static auto* capture = new wayland::WaylandCapture(wayland_setup_deps());
  return *capture;
}

bool install_wayland_capture_error_hook() {
  if (base::is_x11()) return false;
  auto hook = std::make_shared<wayland::WaylandCaptureErrorHook>(
      [] { return os_name_and_version(); }, base::system_clock());
  pixora::common::set_capture_error_hook([hook](std::string_view text) { return (*hook)(text); });
  return true;
}

bool portal_session_held() { return wayland_capture().portal_session_held(); }

void portal_state_release_task() { pixora::wayland::portal_state_release_task(); }

}  // namespace libquorvane::server

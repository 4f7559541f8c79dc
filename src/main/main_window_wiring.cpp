#include "src/main/main_window_wiring.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/process.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "src/auth_2fa/qr_image.h"
#include "src/auth_2fa/service_setup_host.h"
#include "src/auth_2fa/setup_handlers.h"
#include "src/common/api_request.h"
#include "src/common/lan_discovery.h"
#include "src/common/startup/startup_helpers.h"
#include "src/internal_relay/protocol_window/protocol_window.h"
#include "src/internal_relay/relay_state.h"
#include "src/ipc/ipc_requests.h"
#include "src/main/client_audio_wiring.h"
#include "src/main/embedded_pages.h"
#include "src/main/main_window_install_wiring.h"
#include "src/main/mark_png.h"
#include "src/main/service_switch_wiring.h"
#include "src/main/window_engine_wiring.h"
#include "src/platform/linux/active_user.h"
#include "src/platform/linux/desktop_checks.h"
#include "src/platform/linux/linux_platform.h"
#include "src/platform/linux/pulse_sources.h"
#include "src/ui/main_window_handler.h"
#include "src/ui/main_window_install.h"
#include "src/ui/main_window_options.h"
#include "src/ui/window_start.h"
#include "src/ui_interface/id_change.h"
#include "src/ui_interface/identity.h"
#include "src/ui_interface/session_children.h"
#include "src/ui_interface/status_loop.h"
#include "src/ui_interface/translations.h"
#include "src/ui_interface/ui_options.h"
#include "src/ui_interface/ui_state.h"

namespace quorvane {

namespace ui = libquorvane::ui;
namespace ui_if = libquorvane::ui_interface;
namespace platform = libquorvane::platform::linux;

namespace {

class ProgramPlatform final : public ui::MainWindowPlatform {
 public:
  ProgramPlatform(const ui_if::Translator& translator, std::function<void()> release_keys)
      : translator_(translator), release_keys_(std::move(release_keys)) {}

  bool is_root() override { return platform::is_root(); }
  std::optional<std::string> current_desktop() override {
    const char* v = std::getenv("XDG_CURRENT_DESKTOP");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::string display_server() override { return base::platform::linux::detect_display_server(); }
  bool is_login_wayland() override { return platform::is_login_wayland(); }
  // The server's connection error as the status poll last brought it, else the display checks.
  std::string start_error() override {
    return libquorvane::internal_relay::main_window_error_or([this] {
      return platform::get_error(
          [this] { return display_server(); },
          [this](const std::string& key) { return translator_.translate(key); });
    });
  }
  bool support_remove_wallpaper() override { return platform::support_remove_wallpaper(); }
  std::vector<std::pair<std::string, std::string>> sound_inputs() override {
    return platform::get_pulse_input_devices();
  }
  std::string video_save_directory() override {
    return libquorvane::common::video_save_directory(
        [] { return platform::get_active_username(); });
  }
  bool file_exists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }
  base::Result<void> start_detached(const std::vector<std::string>& args) override {
    auto pid = base::spawn_process(args);
    if (!pid) return std::unexpected(pid.error());
    // The browser is no session child.
    base::reap_when_ended(*pid);
    return {};
  }
  void release_pressed_keys() override {
    if (release_keys_) release_keys_();
  }

 private:
  const ui_if::Translator& translator_;
  std::function<void()> release_keys_;
};

class ProgramSecondFactor final : public ui::SecondFactorSetup {
 public:
  explicit ProgramSecondFactor(ui_if::UiState& state)
      : host_({.get = [&state](const std::string& key) { return state.cached_option(key); },
               .refresh =
                   [&state] { state.replace_options(libquorvane::ipc::get_options_blocking()); }}) {
  }
  bool verify(const std::string& code) override {
    return libquorvane::auth_2fa::verify2fa(host_, pending_, code);
  }
  std::string generate() override { return libquorvane::auth_2fa::generate2fa(host_, pending_); }
  std::string image_source(const std::string& data) override {
    return libquorvane::auth_2fa::generate_2fa_img_src(data);
  }
  bool has_valid() override { return libquorvane::auth_2fa::has_valid_2fa(host_); }

 private:
  libquorvane::auth_2fa::ServiceSetupHost host_;
  libquorvane::auth_2fa::PendingSetup pending_;
};

// What an option change does beyond the cache: the whole map goes to the server over the main
// channel; "stop-service" in an installed program switches the system service instead.
class ProgramOptionEffects final : public ui_if::UiOptionEffects {
 public:
  bool installed_location() override { return platform::is_installed_location(); }
  void uninstall_service() override { platform::uninstall_service(true, program_service_switch()); }
  void install_service() override { platform::install_service(program_service_switch()); }
  // The audio service runs in the server, which restarts it on the "audio-input" of the map it
  // is sent; this process has none of its own to flag.
  void restart_audio_service() override {}
  void push_options(const ui_if::OptionMap& options) override {
    if (auto sent = libquorvane::ipc::set_options_blocking(options); !sent)
      LOG_DEBUG("quorvane", "the options did not reach the server: {}", sent.error().message());
  }
};

// The machine and the running program as the window's options and installation parts ask.
class ProgramHostFacts final : public ui::HostFacts {
 public:
  bool installed_location() override { return platform::is_installed_location(); }
  bool outgoing_only() override { return platform::is_outgoing_only(); }
  bool incoming_only() override { return platform::is_incoming_only(); }
};

// Ends the window process by ending its main loop: the process then returns from the window
// and ends as after a close (the restarts ask only for status 0).
class WindowProcessEnd final : public ui::ProcessEnd {
 public:
  void set_engine(const qv_engine_api* api) { api_ = api; }
  void end_process(int) override { quit_window_main_loop(api_); }

 private:
  const qv_engine_api* api_ = nullptr;
};

namespace relay = libquorvane::internal_relay;

// The main window's protocol window, made on its first show with the engine the window runs on
// (on its thread), raised on every later one.
class MainWindowProtocol {
 public:
  void show() {
    if (!window_ && api_) {
      relay::ProtocolWindowDeps deps;
      deps.ask_server = [](const std::string& key) {
        return libquorvane::ipc::get_config_blocking(key);
      };
      deps.get_local_option = [](std::string_view key) {
        return vqz_common::config::get_local_option(key);
      };
      deps.set_local_option = [](std::string key, std::string value) {
        vqz_common::config::set_local_option(std::move(key), std::move(value));
      };
      deps.documents_dir = relay::xdg_documents_dir;
      deps.in_process = in_process_;
      window_.emplace(api_, std::make_shared<relay::ProtocolWindowModel>(std::move(deps)),
                      embedded_page("protocol.html").value_or(""));
    }
    if (window_) window_->show_internal_terminal();
  }
  // The engine, before the window starts (the page's calls come on its thread after that).
  void set_engine(const qv_engine_api* api) { api_ = api; }
  // The renderer of a server in this process, before the window starts.
  void set_in_process(const relay::InProcessProtocol* in_process) { in_process_ = in_process; }

 private:
  const qv_engine_api* api_ = nullptr;
  const relay::InProcessProtocol* in_process_ = nullptr;
  std::optional<relay::ProtocolWindow> window_;
};

// The window objects of the process; they outlive the window (threads they started may run on
// until the process ends).
struct MainWindowObjects {
  explicit MainWindowObjects(const MainWindowProcess& process)
      : translator(inputs),
        state(vqz_common::config::get_options()),
        requests(state, notices, base::system_clock()),
        jobs(job_status, id_change, *process.connector,
             [tls = process.tls, threads = process.stream_threads](
                 const std::string& url, const std::string& body, const std::string& header) {
               return libquorvane::common::http_post_blocking(*tls, threads, url, body, header);
             }),
        platform(translator, process.release_pressed_keys),
        second_factor(state),
        peers([this] {
          ui::MainWindowPeersDeps deps;
          deps.children = &children;
          deps.spawn = [](const std::vector<std::string>& args) {
            return libquorvane::common::spawn_self_process(args);
          };
          deps.discover = [] { std::thread([] { libquorvane::common::lan_discover(); }).detach(); };
          return deps;
        }()),
        options([this] {
          ui::MainWindowOptionsDeps deps;
          deps.state = &state;
          deps.effects = &option_effects;
          deps.host = &host_facts;
          return deps;
        }()),
        install([this, &process] {
          auto deps =
              program_main_window_install_deps(notices, process.exit_on_ipc_close, process.tls);
          deps.show_protocol_window = [this] { protocol.show(); };
          deps.platform.spawn = [](const std::vector<std::string>& args) {
            return libquorvane::common::spawn_self_process(args);
          };
          deps.platform.end = &process_end;
          deps.platform.argv = base::platform::own_command_line();
          deps.platform.host = &host_facts;
          return deps;
        }()) {}

  ui_if::ProcessTranslationInputs inputs;
  ui_if::Translator translator;
  ui_if::UiState state;
  MainWindowServerNotices notices;
  ui_if::UiRequestChannel requests;
  ui_if::AsyncJobStatus job_status;
  ui_if::IpcIdChangeEnvironment id_change;
  ui_if::BackgroundJobs jobs;
  ui_if::SessionChildren children;
  ProgramPlatform platform;
  ProgramSecondFactor second_factor;
  ui::MainWindowPeers peers;
  ProgramOptionEffects option_effects;
  ProgramHostFacts host_facts;
  WindowProcessEnd process_end;
  ui::CachedMainWindowOptions options;
  MainWindowProtocol protocol;
  ProgramMainWindowInstall install;
  std::atomic<bool> keys_released{false};
};

}  // namespace

void quit_window_main_loop(const qv_engine_api* engine) {
  if (!engine) return;
  g_idle_add(
      [](gpointer api) -> gboolean {
        static_cast<const qv_engine_api*>(api)->quit_main_loop();
        return G_SOURCE_REMOVE;
      },
      const_cast<qv_engine_api*>(engine));
}

base::Result<void> open_main_window(const std::vector<std::string>& args,
                                    const MainWindowProcess& process) {
  auto engine = start_window_engine();
  if (!engine) return std::unexpected(engine.error());
  const qv_engine_api* api = *engine;

  // Never destroyed: the reaper, the jobs and the endpoint's thread use them until the process
  // ends.
  auto* objects = new MainWindowObjects(process);
  objects->protocol.set_engine(api);
  objects->process_end.set_engine(api);
  objects->protocol.set_in_process(process.protocol);
  ui::MainWindowHandlerDeps deps;
  deps.translator = &objects->translator;
  deps.state = &objects->state;
  deps.requests = &objects->requests;
  deps.jobs = &objects->jobs;
  deps.peers = &objects->peers;
  deps.options = &objects->options;
  deps.install = &objects->install;
  deps.platform = &objects->platform;
  deps.second_factor = &objects->second_factor;
  deps.icon_png = std::string_view(reinterpret_cast<const char*>(kMarkPng), sizeof kMarkPng);
  deps.keys_released = &objects->keys_released;

  ui::WindowRoles roles;
  roles.embedded = embedded_page;
  roles.main_window_handler = [api, deps] { return ui::make_main_window_handler(api, deps); };
  roles.main_window_threads = [objects] {
    // The status loop from the start: the page's first status read finds it running.
    objects->requests.ensure_started();
    std::thread([objects] {
      ui_if::reap_session_children(objects->children, std::stop_token());
    }).detach();
    // The audio endpoint "_pa" (a second server of it in another process only logs).
    start_pa_endpoint_thread();
  };
  if (process.window_engine) process.window_engine->store(api);
  const int started = ui::window_start(api, args, roles);
  if (process.window_engine) process.window_engine->store(nullptr);
  if (started != 0) return base::make_error("Failed to create window!");
  return {};
}

}  // namespace quorvane

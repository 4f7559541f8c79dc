#include "src/main/program_wiring.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/clipboard/system_clipboard.h"
#include "src/common/api_server.h"
#include "src/internal_relay/portal_setup.h"
#include "src/internal_relay/protocol_window/protocol_window.h"
#include "src/internal_relay/service_operation_role.h"
#include "src/main/client_wiring.h"
#include "src/main/cm_window_wiring.h"
#include "src/main/main_window_wiring.h"
#include "src/main/root_service_wiring.h"
#include "src/main/server_capture_wiring.h"
#include "src/main/server_connection_wiring.h"
#include "src/main/server_input_wiring.h"
#include "src/main/server_interfaces_wiring.h"
#include "src/main/server_registries_wiring.h"
#include "src/main/server_start_wiring.h"
#include "src/main/service_switch_wiring.h"
#include "src/main/session_window_wiring.h"
#include "src/main/tray_wiring.h"
#include "src/main/whiteboard_wiring.h"
#include "src/platform/gtk_sudo/gtk_sudo.h"
#include "src/ui/window_command.h"
#include "src/whiteboard/linux/overlay_process.h"

namespace quorvane {

libquorvane::core_main::ProgramWiring wire_program(
    vqz_common::runtime::BlockingPool& blocking, libquorvane::ipc::DesktopSessionSource& desktop,
    vqz_common::transport::TlsMemory& tls, const vqz_common::transport::Connector& connector,
    vqz_common::transport::StreamThreads& stream_threads) {
  // The punch and WebRTC switches stay on by default only toward the product family's own
  // rendezvous servers; without this answer every server counts as foreign.
  vqz_common::config::set_rendezvous_server_test(&libquorvane::common::is_public_server_url);

  libquorvane::core_main::ProgramWiring wiring;
  // On Wayland the capture's errors become the texts a peer is shown: one hook for the process,
  // decided before any role starts, handed to the server's capture when it is built.
  auto capture_errors = libquorvane::server::wayland::session_capture_error_hook();
  wiring.bodies.wayland_capture_error_hook = static_cast<bool>(capture_errors);
  wiring.bodies.desktop_session = &desktop;
  // The process's clipboard, one for every role of the process that uses one; built at the
  // first such role's start, so that a process of another role starts none of it (the clipboard
  // writer's thread).
  struct ProcessClipboard {
    std::once_flag built;
    std::unique_ptr<libquorvane::clipboard::SystemClipboard> clipboard;
    libquorvane::clipboard::SystemClipboard& get() {
      std::call_once(built, [this] {
        clipboard = std::make_unique<libquorvane::clipboard::SystemClipboard>();
      });
      return *clipboard;
    }
  };
  auto clipboard = std::make_shared<ProcessClipboard>();
  // The per-user server ("--server", and the server a window process hosts when none answers).
  // Its records, what every connection of the server reaches, its entry and the server start's
  // answers, owned by the wiring and so by the process. The records are plain lists, built at
  // once (a tray started before any server joins the child list); the rest is built at the
  // server's first start: a process of another role starts none of it (the clipboard writer's
  // thread).
  struct ServerObjects {
    // The IPC handler's platform control reaches the capture and input sides once they are
    // built (before the endpoint's thread starts); until then there is no portal session.
    ServerObjects(vqz_common::transport::TlsMemory& tls,
                  const vqz_common::transport::Connector& connector)
        : registries(connector, platform_sides(), &tls) {}
    libquorvane::server::ServerPlatformSides platform_sides() {
      libquorvane::server::ServerPlatformSides sides;
      sides.portal_session_held = [this] { return capture && capture->portal_session_held(); };
      sides.release_portal_state = [this] {
        if (capture) capture->portal_state_release_task();
      };
      sides.fix_key_down_timeout_at_exit = [this] {
        if (input) input->service().fix_key_down_timeout_at_exit();
      };
      // A close request ends the main window's loop when this process shows it.
      sides.quit_main_loop = [this] { quit_window_main_loop(window_engine.load()); };
      return sides;
    }
    // The engine of the main window this process shows, while it runs.
    std::atomic<const qv_engine_api*> window_engine{nullptr};
    pixora::common::CaptureErrorHook capture_errors;
    std::unique_ptr<ServerInput> input;
    std::unique_ptr<ServerCapture> capture;
    ServerRegistries registries;
    std::once_flag built;
    std::unique_ptr<const ServerStartWiring> start;
    // The protocol of the server's host views: the IPC answers it, and a main window of this
    // process renders it itself.
    std::shared_ptr<libquorvane::internal_relay::HostProtocol> protocol;
    libquorvane::internal_relay::InProcessProtocol in_process_protocol;
  };
  auto server = std::make_shared<ServerObjects>(tls, connector);
  server->capture_errors = std::move(capture_errors);
  wiring.bodies.server_start = [&blocking, &desktop, &stream_threads, clipboard, server](
                                   bool is_server, bool no_server) {
    std::call_once(server->built, [&blocking, &desktop, &stream_threads, &clipboard, &server] {
      namespace srv = libquorvane::server;
      auto& desktop_clipboard = clipboard->get();
      ServerRegistries& registries = server->registries;
      set_whiteboard_child_sink([server](pid_t pid) {
        server->registries.children.add(std::make_shared<libquorvane::server::ChildProcess>(pid));
      });
      server->input = std::make_unique<ServerInput>(desktop_clipboard.access(), blocking);
      server->capture =
          std::make_unique<ServerCapture>(blocking.lane(srv::kCaptureBlockingThreads),
                                          server->input->capture_input(), server->capture_errors);
      srv::ServerConnections connections{
          server_connection_entry(
              srv::connection::ConnectionLanes(blocking),
              wire_server_interfaces(
                  desktop_clipboard.writer(), registries.api_sync, registries.audio_input,
                  registries.terminals, desktop,
                  program_remote_quit(registries.connections, registries.sessions),
                  &server->protocol),
              registries, *server->capture, server->input->service(), desktop, stream_threads,
              ConnectionRelayPorts{.sessions = registries.sessions}),
          registries.unauthenticated};
      connections.stream_threads = &stream_threads;
      registries.ipc.rendezvous().set_protocol_renderer(&server->protocol->renderer);
      server->in_process_protocol.set(&server->protocol->renderer);
      server->start = std::make_unique<const ServerStartWiring>(
          blocking, *server->capture,
          srv::ServerStartInput{server->input->service(), server->input->layout(),
                                desktop_clipboard.access(), desktop_clipboard.listener()},
          srv::ServerStartRecords{std::move(connections), registries.ipc, registries.children,
                                  registries.pauses, registries.api_sync, registries.online_times,
                                  registries.mediator, registries.audio_input, desktop,
                                  registries.connector, registries.relay_state,
                                  registries.nat_test});
    });
    server->start->start(is_server, no_server);
  };
  // Once the server built its input side, a crash gives its remapped key codes back and
  // releases held modifiers.
  wiring.bodies.crash_cleanup = [server] {
    if (!server->input) return;
    auto& input = server->input->service();
    input.clear_remapped_keycodes();
    input.release_modifiers();
  };
  wiring.bodies.add_child_process = [server](pid_t pid) {
    server->registries.children.add(std::make_shared<libquorvane::server::ChildProcess>(pid));
  };
  // The window of a window process: the session window for the session commands, the main
  // window and the installation page (one handler), and the connection manager.
  // The client objects are built at the window's start, so that a process of another role
  // starts none of them.
  // The client objects outlive the window: the session's attempt threads are never joined and
  // may still end after it closed.
  auto client = std::make_shared<std::unique_ptr<ClientWiring>>();
  wiring.bodies.open_window =
      [&blocking, clipboard, client, server, &tls, &connector,
       &stream_threads](const std::vector<std::string>& args) -> base::Result<void> {
    namespace ui = libquorvane::ui;
    const auto kind = ui::window_kind(args);
    if (kind == ui::WindowKind::kMain || kind == ui::WindowKind::kInstall) {
      MainWindowProcess process;
      process.connector = &connector;
      process.tls = &tls;
      process.stream_threads = &stream_threads;
      // The keys the server beside the window injected, when it runs in this process.
      process.release_pressed_keys = [server] {
        if (server->input) server->input->service().fix_key_down_timeout_at_exit();
      };
      process.window_engine = &server->window_engine;
      process.exit_on_ipc_close = &server->registries.connections->activity.exit_on_close;
      process.protocol = &server->in_process_protocol;
      return open_main_window(args, process);
    }
    if (kind == ui::WindowKind::kConnectionManager) return open_cm_window(args, blocking);
    if (kind != ui::WindowKind::kSession)
      return base::make_error(libquorvane::core_main::not_built_text("the window"));
    if (!*client)
      *client = std::make_unique<ClientWiring>(clipboard->get(), connector, stream_threads, tls);
    return open_session_window(args, **client);
  };
  wiring.bodies.start_tray = [] { return run_tray(); };
  wiring.bodies.gtk_sudo_main = [](const std::vector<std::string>& args) {
    libquorvane::platform::gtk_sudo::gtk_sudo_main(args);
  };
  wiring.bodies.install_service = [] {
    libquorvane::platform::linux::install_service(program_service_switch());
  };
  wiring.bodies.uninstall_service = [](bool show_new_window) {
    libquorvane::platform::linux::uninstall_service(show_new_window, program_service_switch());
  };
  wiring.bodies.portal_setup = [](std::string_view keys) {
    return libquorvane::internal_relay::run_portal_setup_role(keys);
  };
  wiring.bodies.service_operation = [](std::string_view word) {
    return libquorvane::internal_relay::run_service_operation_role(word);
  };
  wiring.bodies.run_root_service = root_service_body(blocking, desktop);
  wiring.bodies.whiteboard_main = [] { libquorvane::whiteboard::linux::whiteboard_process_main(); };
  wiring.connector = &connector;
  wiring.bodies.tls_memory = &tls;
  wiring.bodies.connector = &connector;
  wiring.bodies.stream_threads = &stream_threads;
  return wiring;
}

}  // namespace quorvane

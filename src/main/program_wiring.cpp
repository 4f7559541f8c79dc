#include "src/main/program_wiring.h"

#include <memory>
#include <mutex>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/clipboard/system_clipboard.h"
#include "src/common/api_server.h"
#include "src/main/server_capture_wiring.h"
#include "src/main/server_connection_wiring.h"
#include "src/main/server_input_wiring.h"
#include "src/main/server_interfaces_wiring.h"
#include "src/main/server_start_wiring.h"

namespace quorvane {

libquorvane::core_main::ProgramWiring wire_program(vqz_common::runtime::BlockingPool& blocking) {
  // The punch and WebRTC switches stay on by default only toward the product family's own
  // rendezvous servers; without this answer every server counts as foreign.
  vqz_common::config::set_rendezvous_server_test(&libquorvane::common::is_public_server_url);

  libquorvane::core_main::ProgramWiring wiring;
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
  // What every connection of the server reaches, its entry and the server start's answers, owned
  // by the wiring and so by the process. Built at the server's first start: a process of another
  // role starts none of it (the clipboard writer's thread).
  struct ServerObjects {
    std::once_flag built;
    std::unique_ptr<ServerInput> input;
    std::unique_ptr<ServerCapture> capture;
    std::unique_ptr<const ServerStartWiring> start;
  };
  auto server = std::make_shared<ServerObjects>();
  wiring.bodies.server_start = [&blocking, clipboard, server](bool is_server, bool no_server) {
    std::call_once(server->built, [&blocking, &clipboard, &server] {
      namespace srv = libquorvane::server;
      auto& desktop_clipboard = clipboard->get();
      server->input = std::make_unique<ServerInput>(desktop_clipboard.access(),
                                                    blocking.lane(ServerInput::kBlockingThreads));
      server->capture = std::make_unique<ServerCapture>(
          blocking.lane(srv::kCaptureBlockingThreads), server->input->capture_input());
      install_server_connection_entry(srv::connection::ConnectionLanes(blocking),
                                      wire_server_interfaces(desktop_clipboard.writer()),
                                      *server->capture, server->input->service());
      server->start = std::make_unique<const ServerStartWiring>(
          blocking, *server->capture,
          srv::ServerStartInput{server->input->service(), desktop_clipboard.access(),
                                desktop_clipboard.listener()});
    });
    server->start->start(is_server, no_server);
  };
  // The other role bodies (service, tray, windows...) are not built into the program yet: each
  // such role ends with its "not built" error until its part lands and is wired in here.
  // Outgoing connects: the transport library's own resolver and WebSocket; no WebRTC yet.
  wiring.connector = vqz_common::transport::Connector(vqz_common::transport::ConnectTransports{});
  return wiring;
}

}  // namespace quorvane

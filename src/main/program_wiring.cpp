#include "src/main/program_wiring.h"

#include <memory>
#include <mutex>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/api_server.h"
#include "src/main/server_connection_wiring.h"
#include "src/main/server_interfaces_wiring.h"
#include "src/main/server_start_wiring.h"

namespace quorvane {

libquorvane::core_main::ProgramWiring wire_program(vqz_common::runtime::BlockingPool& blocking) {
  // The punch and WebRTC switches stay on by default only toward the product family's own
  // rendezvous servers; without this answer every server counts as foreign.
  vqz_common::config::set_rendezvous_server_test(&libquorvane::common::is_public_server_url);

  libquorvane::core_main::ProgramWiring wiring;
  // The per-user server ("--server", and the server a window process hosts when none answers).
  // What every connection of the server reaches, its entry and the server start's answers, owned
  // by the wiring and so by the process. Built at the server's first start: a process of another
  // role starts none of it (the clipboard writer's thread).
  struct ServerObjects {
    std::once_flag built;
    libquorvane::vqzs_http::ApiSync api_sync;
    std::unique_ptr<const ServerStartWiring> start;
  };
  auto server = std::make_shared<ServerObjects>();
  wiring.bodies.server_start = [&blocking, server](bool is_server, bool no_server) {
    std::call_once(server->built, [&blocking, &server] {
      install_server_connection_entry(libquorvane::server::connection::ConnectionLanes(blocking),
                                      wire_server_interfaces(server->api_sync));
      server->start = std::make_unique<const ServerStartWiring>(blocking, server->api_sync);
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

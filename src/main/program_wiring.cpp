#include "src/main/program_wiring.h"

#include <memory>
#include <mutex>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/api_server.h"
#include "src/main/server_connection_wiring.h"
#include "src/server/start/server_start.h"

namespace quorvane {

libquorvane::core_main::ProgramWiring wire_program(vqz_common::runtime::BlockingPool& blocking) {
  // The punch and WebRTC switches stay on by default only toward the product family's own
  // rendezvous servers; without this answer every server counts as foreign.
  vqz_common::config::set_rendezvous_server_test(&libquorvane::common::is_public_server_url);

  libquorvane::core_main::ProgramWiring wiring;
  // The per-user server ("--server", and the server a window process hosts when none answers).
  // Its connections take their lanes now; their entry is built on the first start, once.
  auto connection_lanes =
      std::make_shared<libquorvane::server::connection::ConnectionLanes>(blocking);
  auto connection_entry = std::make_shared<std::once_flag>();
  wiring.bodies.server_start = [&blocking, connection_lanes, connection_entry](bool is_server,
                                                                               bool no_server) {
    std::call_once(*connection_entry, [&] { install_server_connection_entry(*connection_lanes); });
    libquorvane::server::server_start(is_server, no_server, blocking);
  };
  // The other role bodies (service, tray, windows...) are not built into the program yet: each
  // such role ends with its "not built" error until its part lands and is wired in here.
  // Outgoing connects: the transport library's own resolver and WebSocket; no WebRTC yet.
  wiring.connector = vqz_common::transport::Connector(vqz_common::transport::ConnectTransports{});
  return wiring;
}

}  // namespace quorvane

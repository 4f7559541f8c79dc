// The composition root: the only place that wires role bodies, delegates and hooks. Each part
// of the program that gets built in is connected here, and nowhere else.

#include "libs/vqz_common/transport/socket_connection.h"
#include "src/core_main/cli_roles.h"
#include "src/main/program_main.h"

namespace {

libquorvane::core_main::ProgramWiring wire_program() {
  libquorvane::core_main::ProgramWiring wiring;
  // No role body is built into the program yet (server, service, tray, windows...): each role
  // ends with its "not built" error until its part lands and is wired in here.
  // Outgoing connects: the transport library's own resolver and WebSocket; no WebRTC yet.
  wiring.connector = vqz_common::transport::Connector(vqz_common::transport::ConnectTransports{});
  return wiring;
}

}  // namespace

int main(int argc, char** argv) {
  const auto wiring = wire_program();
  return quorvane::program_main(argc, argv, wiring);
}

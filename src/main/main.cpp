// The composition root: the only place that wires role bodies, delegates and hooks. Each part
// of the program that gets built in is connected here, and nowhere else.

#include <cstdio>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/transfer_log.h"
#include "src/core_main/cli_roles.h"
#include "src/main/program_main.h"
#include "src/server/start/server_ipc_services.h"
#include "src/server/start/server_start.h"

namespace {

libquorvane::core_main::ProgramWiring wire_program() {
  libquorvane::core_main::ProgramWiring wiring;
  // The per-user server ("--server", and the server a window process hosts when none answers).
  wiring.bodies.server_start = [](bool is_server, bool no_server) {
    libquorvane::server::server_start(is_server, no_server);
  };
  // The other role bodies (service, tray, windows...) are not built into the program yet: each
  // such role ends with its "not built" error until its part lands and is wired in here.
  // Outgoing connects: the transport library's own resolver and WebSocket; no WebRTC yet.
  wiring.connector = vqz_common::transport::Connector(vqz_common::transport::ConnectTransports{});
  return wiring;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread of the program starts: libsodium's one initialisation, and the file-transfer
  // engine's one log hook.
  if (!base::sodium_ready()) {
    std::fputs("libsodium failed to start\n", stderr);
    return 1;
  }
  libquorvane::common::install_transfer_log();
  const auto wiring = wire_program();
  const int code = quorvane::program_main(argc, argv, wiring);
  // Detached threads may still run here (the server start beside a window, and what it
  // started): the process ends without destroying the objects they use.
  libquorvane::server::end_server_process(code);
}

// The process entry: everything the program is made of is built by the composition root
// (program_wiring.cpp and the files beside it), and nowhere else.

#include <X11/Xlib.h>

#include <cstdio>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/transfer_log.h"
#include "src/ipc/ipc_auth.h"
#include "src/main/program_main.h"
#include "src/main/program_wiring.h"
#include "src/main/webrtc_wiring.h"
#include "src/server/start/server_ipc_services.h"

int main(int argc, char** argv) {
  // Xlib is used from several threads of one process (the window's toolkit, the server beside it,
  // the input and keyboard code): it must be told before any of them opens a display, or two
  // threads take its locks in turn and the process hangs while it holds the X server.
  XInitThreads();
  // Before any thread of the program starts: libsodium's one initialisation, and the file-transfer
  // engine's one log hook.
  if (!base::sodium_ready()) {
    std::fputs("libsodium failed to start\n", stderr);
    return 1;
  }
  libquorvane::common::install_transfer_log();
  // Never destroyed: the process ends inside end_server_process, while threads that the role
  // bodies started still use the pool.
  vqz_common::runtime::BlockingPool blocking(quorvane::kBlockingThreads);
  // Who the active desktop user is, for every role: logind's record, else loginctl.
  libquorvane::ipc::SystemDesktopSessionSource desktop;
  // What the program learns of its TLS peers, kept for the process's life.
  vqz_common::transport::TlsMemory tls;
  // Every outgoing link of the process: the transport library's own resolver and WebSocket over
  // that memory, and WebRTC data channels for "webrtc://" targets.
  quorvane::install_webrtc_setup_environment();
  const vqz_common::transport::Connector connector(vqz_common::transport::ConnectTransports{
      .webrtc = &quorvane::webrtc_connect, .tls_memory = &tls});
  // The threads every keyed stream of the process seals, opens, writes and reads ahead on.
  vqz_common::transport::StreamThreads stream_threads;
  const auto wiring = quorvane::wire_program(blocking, desktop, tls, connector, stream_threads);
  const int code = quorvane::program_main(argc, argv, wiring);
  // Detached threads may still run here (the server start beside a window, and what it
  // started): the process ends without destroying the objects they use.
  libquorvane::server::end_server_process(code);
}

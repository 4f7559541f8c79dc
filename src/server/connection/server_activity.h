#pragma once

// The process's record of the last remote click and input, written by the connections' input
// dispatch and read by the connection-manager link; the server start hands it to the main
// channel's handler.

#include "src/ipc/ipc_handler_services.h"

namespace libquorvane::server::connection {

ipc::ServerActivity& server_activity();

}  // namespace libquorvane::server::connection

#pragma once

#include "src/clipboard/clipboard_writer.h"
#include "src/server/interfaces/neighbours.h"

namespace quorvane {

// The objects beside the server that every connection of this process reaches, each built once:
// the program's own answers (the subsystems not built yet say so once), the terminal services
// with their session table, the logon host and the session teardown. The peer's clipboards go
// to the process's clipboard `writer`, which outlives them.
libquorvane::server::interfaces::ServerNeighbours wire_server_interfaces(
    libquorvane::clipboard::ClipboardWriter& writer);

}  // namespace quorvane

#pragma once

// The per-user server's one client of the pointer overlay, shared by the connections' cursor
// port, the input service's pointer events and the connections' clean-up.

#include <sys/types.h>

#include <functional>

#include "src/whiteboard/client/whiteboard_client.h"

namespace quorvane {

// The overlays the client starts join `add_child` (the server's child list); set before the
// client's first use.
void set_whiteboard_child_sink(std::function<void(pid_t)> add_child);
libquorvane::whiteboard::client::WhiteboardClient& program_whiteboard_client();

}  // namespace quorvane

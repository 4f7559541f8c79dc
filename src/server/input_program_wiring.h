#pragma once

// The program's "mouse_cursor" body, over the input service's process-wide instance.

#include "src/server/server.h"

namespace libquorvane::server {

// The program's "mouse_cursor" body and entry send, releasing keys through the input service.
void fill_cursor_body(StandardServiceDeps& deps);

}  // namespace libquorvane::server

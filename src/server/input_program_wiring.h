#pragma once

// The program's "mouse_cursor" body and portal input, over the input service's process-wide
// instance.

#include "libs/base/result.h"
#include "src/server/server.h"

namespace libquorvane::server {

// The program's "mouse_cursor" body and entry send, releasing keys through the input service.
void fill_cursor_body(StandardServiceDeps& deps);

// The portal input (rdp_input::setup_rdp_input) over the input service's instance and the
// process's portal session record.
base::Result<void> setup_rdp_input();

}  // namespace libquorvane::server

#pragma once

// The program's "mouse_cursor" body, portal input and pointer mover, over the input service's
// process-wide instance.

#include <memory>

#include "libs/base/result.h"
#include "src/server/cursor_service/cursor_service.h"
#include "src/server/input_service/pointer_mover.h"
#include "src/server/server.h"

namespace libquorvane::server {

// The program's "mouse_cursor" body and entry send over the server's one cursor cache (which
// outlives the server), releasing keys through the input service.
void fill_cursor_body(StandardServiceDeps& deps, cursor_service::CursorCache& cache);

// The portal input (rdp_input::setup_rdp_input) over the input service's instance and the
// process's portal session record.
base::Result<void> setup_rdp_input();

// A pointer mover over the input service's instance.
std::unique_ptr<input_service::TemporaryMouseMoveHandle> temporary_mouse_move_handle();

}  // namespace libquorvane::server

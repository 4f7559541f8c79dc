#include "src/server/interfaces/cursor_overlay.h"

#include "libs/base/platform/linux/display_server.h"
#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::interfaces {

bool ProgramCursorOverlay::is_x11() { return ::base::platform::linux::is_x11(); }
bool ProgramCursorOverlay::xwayland_available() {
  log_not_built_once("Cursor overlay");
  return false;
}
void ProgramCursorOverlay::start(const std::string&) { log_not_built_once("Cursor overlay"); }
void ProgramCursorOverlay::end(const std::string&) { log_not_built_once("Cursor overlay"); }

}  // namespace libquorvane::server::interfaces

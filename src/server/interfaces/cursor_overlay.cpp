#include "src/server/interfaces/cursor_overlay.h"

#include "libs/base/display_server.h"
#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::interfaces {
namespace {

class ProgramCursorOverlay final : public CursorOverlay {
 public:
  bool is_x11() override { return ::base::is_x11(); }
  bool xwayland_available() override {
    log_not_built_once("Cursor overlay");
    return false;
  }
  void start(const std::string&) override { log_not_built_once("Cursor overlay"); }
  void end(const std::string&) override { log_not_built_once("Cursor overlay"); }
};

}  // namespace

std::shared_ptr<CursorOverlay> program_cursor_overlay() {
  return std::make_shared<ProgramCursorOverlay>();
}

}  // namespace libquorvane::server::interfaces

#include "src/main/program_main.h"

#include <iostream>

#include "libs/vqz_common/log/log.h"
#include "src/core_main/core_main.h"
#include "src/ui/window_command.h"

namespace quorvane {

using libquorvane::core_main::CoreResult;
using libquorvane::core_main::not_built_text;
namespace ui = libquorvane::ui;

int program_main(int argc, char** argv, const libquorvane::core_main::ProgramWiring& wiring) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CoreResult result = libquorvane::core_main::core_main(args, wiring.bodies);
  auto fail = [](const std::string& error) {
    std::cerr << "Command failed: " << error << '\n' << std::flush;
    LOG_ERROR("quorvane", "Command failed: {}", error);
    return 1;
  };
  switch (result.kind) {
    case CoreResult::Kind::kFailed:
      return fail(result.error);
    case CoreResult::Kind::kFinished:
      return result.exit_code;
    case CoreResult::Kind::kWindow:
      break;
  }
  if (ui::window_for_command(result.args) == ui::WindowKind::kNone) return 0;
  const auto& open = wiring.bodies.open_window;
  if (!open) {
    return fail(not_built_text("the window (main window, connection manager, session)"));
  }
  if (auto opened = open(result.args); !opened) return fail(opened.error().message());
  return 0;
}

}  // namespace quorvane

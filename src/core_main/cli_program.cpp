#include "src/core_main/cli_program.h"

#include <iostream>

#include "libs/vqz_common/log/log.h"
#include "src/core_main/cli_args.h"
#include "src/core_main/cli_roles.h"
#include "src/core_main/core_main.h"

namespace libquorvane::core_main {

WindowKind window_kind(const std::vector<std::string>& args) {
  if (args.empty()) return WindowKind::kMain;
  const std::string& first = args[0];
  if (first == "--cm") return WindowKind::kConnectionManager;
  if (first == "--install") return WindowKind::kInstall;
  if (args.size() >= 2 && (first == "--connect" || first == "--rdp" || first == "--port-forward" ||
                           first == "--file-transfer" || first == "--play"))
    return WindowKind::kSession;
  return WindowKind::kNone;
}

int program_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CoreResult result = core_main(args);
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
  if (window_kind(result.args) == WindowKind::kNone) {
    LOG_ERROR("libquorvane::ui", "Wrong command: {}", core_main::debug_list(result.args));
    return 0;
  }
  const auto& open = core_main::role_bodies().open_window;
  if (!open) return fail(core_main::not_built_text("the window (main window, connection manager, session)"));
  if (auto opened = open(result.args); !opened) return fail(opened.error().message());
  return 0;
}

}  // namespace libquorvane::core_main

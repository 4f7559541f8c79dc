#pragma once

// The HTML engine as every window process of the program starts it: found by the program's
// search (the one beside the executable first, else the installed one) and initialised.

#include <filesystem>
#include <string>
#include <system_error>

#include "libs/base/result.h"
#include "src/ui/engine/engine_api.h"
#include "src/ui/engine_loader.h"

namespace quorvane {

// The loaded and initialised engine (it stays loaded for the process's life); an engine that
// cannot be loaded or started is the error.
inline base::Result<const qv_engine_api*> start_window_engine() {
  namespace ui = libquorvane::ui;
  // The running executable's folder, else the working folder.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path executable_dir = ec ? std::filesystem::path(".") : exe.parent_path();
  auto engine =
      ui::load_program_engine(executable_dir, ui::engine_candidates(ui::appdir_from_environment()));
  if (!engine) return std::unexpected(engine.error());
  const qv_engine_api* api = engine->api();
  char why[512] = {};
  if (api->init(why, sizeof why) != 0)
    return base::make_error(std::string("The HTML engine cannot start: ") + why);
  return api;
}

}  // namespace quorvane

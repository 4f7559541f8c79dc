#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/core_main/deploy.h"
#include "src/core_main/one_shot_service.h"

// The commands an administrator runs from a shell; each prints at most a few lines to standard
// output and ends the process.
namespace libquorvane::core_main {

struct Context {
  ServiceLink& link;
  const core_main::ApiAccess& api;
  std::ostream& out;
  // Installed location and root.
  std::function<bool()> privileged;
};

bool is_one_shot_command(std::string_view first_arg);

// Runs the command `args[0]`; the exit status ("--deploy" sets its own), or an error for a
// fatal problem (an unusable working directory).
base::Result<int> run_one_shot(const std::vector<std::string>& args, Context& ctx);

// The absolute form of the "--import-config" path.
base::Result<std::string> absolute_import_path(const std::string& path);

}  // namespace libquorvane::core_main

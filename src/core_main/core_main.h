#pragma once

#include <string>
#include <vector>

#include "src/core_main/cli_roles.h"

namespace libquorvane::core_main {

// How the start-up of a process ended.
struct CoreResult {
  enum class Kind {
    kFailed,    // `error`: the caller prints "Command failed: " + error and exits with 1
    kFinished,  // the role did its work; exit with `exit_code`
    kWindow,    // open the window that `args` asks for
  };
  Kind kind = Kind::kFinished;
  std::string error;
  int exit_code = 0;
  std::vector<std::string> args;

  static CoreResult failed(std::string error) { return {Kind::kFailed, std::move(error), 1, {}}; }
  static CoreResult finished(int code = 0) { return {Kind::kFinished, {}, code, {}}; }
  static CoreResult window(std::vector<std::string> args) {
    return {Kind::kWindow, {}, 0, std::move(args)};
  }
};

// The start-up every process of the program runs first: the process-wide configuration, the
// cleaned argument list, and then the role, the one-shot command or a window request.
// `process_args` are the arguments after the program path; `bodies` are the roles the
// composition root built into the program.
CoreResult core_main(const std::vector<std::string>& process_args, const RoleBodies& bodies);

}  // namespace libquorvane::core_main

#pragma once

#include "src/core_main/cli_roles.h"

namespace quorvane {

// The process entry: runs the start-up with what the composition root wired, reports a failure
// on standard error, opens the window a role hands back. Returns the exit status.
int program_main(int argc, char** argv, const libquorvane::core_main::ProgramWiring& wiring);

}  // namespace quorvane

#pragma once

#include "src/core_main/cli_roles.h"

namespace quorvane {

// Builds what this process's roles are made of, and installs the few process-wide answers the
// libraries below ask for (which rendezvous servers are of the product family). Called once by
// the process entry before any option is read.
libquorvane::core_main::ProgramWiring wire_program();

}  // namespace quorvane

#pragma once

// The root service ("--service") as the program runs it: the three uinput channels, its own
// "_service" channel and the process's SIGINT handler, around the session loop.

#include <functional>

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/ipc/ipc_auth.h"

namespace quorvane {

// The role's body over the process's pool and desktop source (both outlive the process's
// threads).
std::function<void()> root_service_body(vqz_common::runtime::BlockingPool& blocking,
                                        libquorvane::ipc::DesktopSessionSource& desktop);

}  // namespace quorvane

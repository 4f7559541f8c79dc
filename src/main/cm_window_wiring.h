#pragma once

// The connection-manager window of the program ("--cm"): the engine loaded by its search, the
// hidden window with cm.html, whose body's behaviour starts the connection manager (the "_pa"
// endpoint, the "_cm" listener with its client list and file serving); the status loop started
// at once, so that the loss of the server ends the process. The window's loop ends with the
// last session's record, `quit` of the page, or the server's loss.

#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/blocking_pool.h"

namespace quorvane {

// The file serving's share of the process's pool.
inline constexpr std::size_t kCmFileThreads = 2;

// Runs the window until its loop ends. An engine that cannot be loaded or started is the error.
base::Result<void> open_cm_window(const std::vector<std::string>& args,
                                  vqz_common::runtime::BlockingPool& blocking);

}  // namespace quorvane

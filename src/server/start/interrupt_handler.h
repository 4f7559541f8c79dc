#pragma once

// The process's one SIGINT handler. The signal itself only wakes a thread named "ctrl-c", which
// runs the handler there, outside signal context.

#include <functional>

#include "libs/base/result.h"

namespace libquorvane::server {

// Installs `handler`; an error when one is installed already in this process, or when the
// signal or the thread cannot be set up.
base::Result<void> install_interrupt_handler(std::function<void()> handler);

}  // namespace libquorvane::server

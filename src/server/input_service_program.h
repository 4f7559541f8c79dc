#pragma once

// The process's input service over the real program.

#include "src/server/input_service/input_service.h"

namespace libquorvane::server {

// The process's environment (X11 or Wayland as the platform says, the real clock, XTest for the
// hook simulator, the display service's remap record).
input_service::InputEnvironment input_environment();

// The process's input service (INPUT_SIMULATOR and its state), created on first use.
input_service::InputService& process_input_service();

}  // namespace libquorvane::server

#pragma once

// The process's input service over the real program.

#include "src/server/input_service/input_service.h"

namespace libquorvane::server {

// The process's environment (X11 or Wayland as the platform says, the real clock, XTest for the
// hook simulator, the remap record below).
input_service::InputEnvironment input_environment();

// The layouts absolute pointer positions are remapped by on Wayland: read here, written by the
// display service, which the composition root hands this one.
display_service::DisplayLayoutRemap& process_display_layout_remap();

// The process's input service (INPUT_SIMULATOR and its state), created on first use.
input_service::InputService& process_input_service();

}  // namespace libquorvane::server

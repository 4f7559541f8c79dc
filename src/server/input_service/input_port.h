#pragma once

// The connection's input port over an input service.

#include <memory>

#include "src/server/interfaces/input.h"

namespace libquorvane::server::input_service {

class InputService;

// Each connection's input thread applies its items through `service`, which also runs the
// cursor-position recorder.
std::shared_ptr<interfaces::Input> input_port(InputService& service);

}  // namespace libquorvane::server::input_service

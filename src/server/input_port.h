#pragma once

// The connection's input port over the process's input service.

#include <memory>

#include "src/server/interfaces/input.h"

namespace libquorvane::server {

namespace input_service {
class InputService;
}

// Each connection's input thread applies its items through `service`; the cursor-position
// recorder stays with `recorder`.
std::shared_ptr<interfaces::Input> input_port(input_service::InputService& service,
                                              std::shared_ptr<interfaces::Input> recorder);

// The program's port: the process's input service.
std::shared_ptr<interfaces::Input> input_port(std::shared_ptr<interfaces::Input> recorder);

}  // namespace libquorvane::server

#pragma once

// The connection's input port over the process's input service.

#include <memory>

#include "src/server/connection/ports/input.h"

namespace libquorvane::server {

class InputService;

// Each connection's input thread applies its items through `service`; the cursor-position
// recorder stays with `recorder`.
std::shared_ptr<connection::ports::Input> input_port(
    InputService& service, std::shared_ptr<connection::ports::Input> recorder);

// The program's port: the process's input service.
std::shared_ptr<connection::ports::Input> input_port();

}  // namespace libquorvane::server

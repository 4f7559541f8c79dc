#pragma once

// What the user interface layer tells the running server once this device has been enrolled.

#include <functional>

#include "libs/base/result.h"

namespace libquorvane::ui_interface {

// Sends the deployment notice through `send`; a failure is logged and goes no further: the
// enrolment itself stands.
void notify_deployed_state(const std::function<base::Result<void>()>& send);

}  // namespace libquorvane::ui_interface

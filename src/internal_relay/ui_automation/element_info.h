#pragma once

// The element_info command: one element (or a window's accessible frame) read afresh, with its
// value, its toggle, selection and expansion state, the program behind it and the element
// actions that apply to it. Runs on the automation worker thread.

#include <cstdint>

#include "src/internal_relay/ui_automation/answers.h"
#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/command_set.h"

namespace libquorvane::internal_relay::ui_automation {

// The result object, or the failure of the target's resolution, the window check, or the
// element's re-read or state read. Every other read is optional: a missing reply leaves its key
// (and the actions that depend on it) out. A password field's text is never read.
JobResult element_info(AtspiState& state, std::int32_t connection_id,
                       const AutomationTarget& target);

}  // namespace libquorvane::internal_relay::ui_automation

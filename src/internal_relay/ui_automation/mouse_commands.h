#pragma once

// The commands that end on a helper thread: `window_mouse` and the pointer click of an element
// run their gesture there, `window_screenshot` takes its picture there. The worker checks the
// window, opens the activity entry and hands the job over; the helper completes the entry and
// answers. A helper that cannot be started answers "failed" at once and completes its entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/gestures.h"
#include "src/internal_relay/ui_automation/worker.h"

namespace libquorvane::internal_relay::ui_automation {

// Runs the work on a helper thread; false when it cannot be started.
using HelperStarter = std::function<bool(std::function<void()>)>;
// The process's "ui-automation-helper" threads.
HelperStarter shared_helper_starter();

inline constexpr std::string_view kMouseNotStartedText = "Die Mausaktion ließ sich nicht starten.";

// Whether the job's connection takes input now (the right at the request when it cannot say).
bool input_still_allowed(const server::interfaces::AutomationContext& context);

// Completes the entry (when one was opened) with the result's failure text, then answers.
void end_helper_job(const server::interfaces::AutomationContext& context,
                    std::optional<std::uint64_t> sequence, std::uint64_t request_id,
                    const JobResult& result, std::vector<std::uint8_t> image = {});

GestureRequest gesture_of(const command::WindowMouse& cmd);

// `window_mouse`: a gone window is answered "stale" with no entry; otherwise the entry
// "{label} bei {x}, {y} im Fenster" is opened and the gesture handed to a helper.
void run_window_mouse(const WindowLookup& windows, const command::WindowMouse& cmd,
                      const AutomationJob& job, const HelperStarter& start);

// The element action's pointer click: a left click at the element's centre on a helper, which
// answers with the element. False when it cannot start (the caller answers).
bool start_element_click(const ClickRequest& click, const AutomationJob& job,
                         const HelperStarter& start);

}  // namespace libquorvane::internal_relay::ui_automation

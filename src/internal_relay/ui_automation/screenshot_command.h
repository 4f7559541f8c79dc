#pragma once

// `window_screenshot`: the worker brings the window forward (when the agent may operate input),
// checks it, opens the activity entry and hands the capture to a helper, which cuts the window
// (or the element) out of the next full frame of its display and answers with the PNG.

#include <string_view>

#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/mouse_commands.h"
#include "src/internal_relay/ui_automation/screenshot.h"
#include "src/internal_relay/ui_automation/worker.h"

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::string_view kScreenshotNotStartedText =
    "Die Bildschirmaufnahme ließ sich nicht starten.";
inline constexpr std::string_view kNoVisibleAreaText = "Das Element hat keine sichtbare Fläche.";

// Failures before the hand-over are answered here with no image; the helper answers the rest.
// `sleep` is the helper's (the pause before the frame and between its polls) and the
// activation's.
void run_window_screenshot(AtspiState& state, const command::WindowScreenshot& cmd,
                           const AutomationJob& job, const HelperStarter& start,
                           const Sleeper& sleep = real_sleep);

}  // namespace libquorvane::internal_relay::ui_automation

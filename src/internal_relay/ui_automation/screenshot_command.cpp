/*
 * Runs the worker's part of a window screenshot and hands the slow part to a helper. Activation,
 * the window check and element lookup happen first, while the accessibility state is at hand; the
 * helper then gets a self-contained job and sends the answer itself. A request is finished through
 * end_helper_job on each path, whether it fails early, cannot be started or is captured.
 */
#include "src/internal_relay/ui_automation/screenshot_command.h"

#include <memory>
#include <utility>

namespace libquorvane::internal_relay::ui_automation {
namespace {

Rect to_rect(const ElementRect& r) { return {r.x, r.y, r.width, r.height}; }

// Carries only the failure or the JSON; the PNG travels beside it as a separate argument.
JobResult screenshot_answer(const ScreenshotOutcome& outcome) {
  if (outcome.failure) return std::unexpected(AutomationFailure{"failed", *outcome.failure});
  return outcome.result;
}

}  // namespace

void run_window_screenshot(AtspiState& state, const command::WindowScreenshot& cmd,
                           const AutomationJob& job, const HelperStarter& start,
                           const Sleeper& sleep) {
  const auto& context = job.context;
  const auto& windows = state.ctx.windows;
  // Used only before the activity entry is opened, hence no sequence to complete.
  const auto fail = [&](AutomationFailure failure) {
    end_helper_job(context, std::nullopt, job.request_id, std::unexpected(std::move(failure)));
  };
  const std::string title = windows.title ? windows.title(cmd.window) : std::string();
  // An agent without input rights gets the window in its current stacking, possibly covered.
  if (input_still_allowed(context)) {
    if (auto refused = x11_activate_window(cmd.window, sleep))
      return fail(AutomationFailure{"failed", std::move(*refused)});
  }
  // The window is checked after activation, so one that closed meanwhile is reported as stale and
  // the rectangle is its current one.
  const bool alive = windows.exists && windows.exists(cmd.window);
  const auto frame = alive && windows.rect ? windows.rect(cmd.window) : std::nullopt;
  if (!frame) return fail(AutomationFailure{"stale", window_gone_text(cmd.window)});

  Rect target = to_rect(*frame);
  std::string element_text;
  if (cmd.element) {
    auto resolved = resolve_element(state, context.conn_id, *cmd.element);
    if (!resolved) return fail(std::move(resolved.error()));
    if (!resolved->element.props.rect_present) {
      return fail(
          atspi_failure(AtspiError::invalid(std::string(kNoVisibleAreaText)), *cmd.element));
    }
    target = to_rect(resolved->element.props.rect);
    element_text = element_label(resolved->element);
  }
  // Opened only after the checks above, so a request refused there leaves no entry behind.
  std::optional<std::uint64_t> sequence;
  if (context.activity_log) {
    sequence = context.activity_log->log_action(context.conn_id, title, std::move(element_text),
                                                "Fensteraufnahme");
  }

  ScreenshotJob shot;
  shot.element = cmd.element;
  shot.window = cmd.window;
  shot.frame = to_rect(*frame);
  shot.target = target;
  shot.displays = display_rects(context.displays);
  shot.request = context.forward_capture_request;
  shot.time_budget = job.timeout;
  shot.request_id = job.request_id;
  shot.sleep = sleep;
  // Everything is captured by value because the helper may still run after this call has returned;
  // `state`, `cmd` and `job` must not be referenced inside.
  auto work = [shot = std::move(shot), context, sequence, id = job.request_id] {
    ScreenshotOutcome outcome = capture_window_screenshot(shot);
    // Moving the PNG out in the same call is fine, since screenshot_answer reads only the failure
    // and the JSON.
    end_helper_job(context, sequence, id, screenshot_answer(outcome), std::move(outcome.png));
  };
  if (!start || !start(std::move(work))) {
    // The work did not start, so the answer is sent here, with the sequence so that the open entry
    // is completed too.
    end_helper_job(
        context, sequence, job.request_id,
        std::unexpected(AutomationFailure{"failed", std::string(kScreenshotNotStartedText)}));
  }
}

}  // namespace libquorvane::internal_relay::ui_automation

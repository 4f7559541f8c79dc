#include "src/internal_relay/ui_automation/mouse_commands.h"

#include <memory>
#include <utility>

#include "src/internal_relay/ui_automation/helper_threads.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/internal_relay/ui_automation/window_commands.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using server::interfaces::AutomationContext;

// The gesture job of a context: its injector, and the right read again before the first event.
GestureJob gesture_job(GestureRequest gesture, std::optional<std::uint64_t> element,
                       const AutomationContext& context) {
  GestureJob job;
  job.gesture = std::move(gesture);
  job.element = element;
  job.inject = context.inject_mouse_event;
  job.input_allowed = [context] { return input_still_allowed(context); };
  return job;
}

JobResult gesture_answer(const GestureResult& result) {
  if (result.denied)
    return std::unexpected(AutomationFailure{"denied", std::string(kViewOnlyText)});
  if (result.outcome.failure)
    return std::unexpected(AutomationFailure{"failed", *result.outcome.failure});
  return result.outcome.result;
}

// Hands the gesture to a helper, which runs it and answers; false when none can start (or the
// connection has no input path to send through).
bool start_gesture(GestureJob gesture, const AutomationContext& context,
                   std::optional<std::uint64_t> sequence, std::uint64_t request_id,
                   const HelperStarter& start) {
  if (!gesture.inject || !start) return false;
  auto work = [gesture = std::move(gesture), context, sequence, request_id] {
    end_helper_job(context, sequence, request_id, gesture_answer(run_gesture(gesture)));
  };
  return start(std::move(work));
}

}  // namespace

HelperStarter shared_helper_starter() {
  return [](std::function<void()> work) { return HelperThreads::shared().run(std::move(work)); };
}

bool input_still_allowed(const AutomationContext& context) {
  return context.input_allowed_now ? context.input_allowed_now() : context.input_allowed;
}

void end_helper_job(const AutomationContext& context, std::optional<std::uint64_t> sequence,
                    std::uint64_t request_id, const JobResult& result,
                    std::vector<std::uint8_t> image) {
  if (sequence && context.activity_log) {
    context.activity_log->complete_entry(
        *sequence, result ? std::nullopt : std::optional<std::string>(result.error().message));
  }
  send_automation_response(context.outgoing.get(), request_id, result, std::move(image));
}

GestureRequest gesture_of(const command::WindowMouse& cmd) {
  GestureRequest g;
  g.window = cmd.window;
  g.kind = static_cast<GestureKind>(cmd.action);
  g.x = cmd.x;
  g.y = cmd.y;
  if (cmd.end) g.end = std::pair{cmd.end->x, cmd.end->y};
  g.button = cmd.button;
  g.horizontal_steps = cmd.horizontal_steps;
  g.vertical_steps = cmd.vertical_steps;
  g.duration_ms = cmd.duration_ms;
  g.ctrl = cmd.ctrl;
  g.alt = cmd.alt;
  g.shift = cmd.shift;
  g.win = cmd.win;
  return g;
}

void run_window_mouse(const WindowLookup& windows, const command::WindowMouse& cmd,
                      const AutomationJob& job, const HelperStarter& start) {
  const auto& context = job.context;
  const bool alive = windows.exists && windows.exists(cmd.window);
  if (!alive || !windows.rect || !windows.rect(cmd.window)) {
    end_helper_job(context, std::nullopt, job.request_id,
                   std::unexpected(AutomationFailure{"stale", window_gone_text(cmd.window)}));
    return;
  }
  const auto kind = static_cast<std::uint32_t>(cmd.action);
  std::optional<std::uint64_t> sequence;
  if (context.activity_log) {
    sequence = context.activity_log->log_action(
        context.conn_id, windows.title ? windows.title(cmd.window) : std::string(), std::string(),
        window_mouse_activity_action(kind, cmd.x, cmd.y));
  }
  if (!start_gesture(gesture_job(gesture_of(cmd), std::nullopt, context), context, sequence,
                     job.request_id, start)) {
    end_helper_job(context, sequence, job.request_id,
                   std::unexpected(AutomationFailure{"failed", std::string(kMouseNotStartedText)}));
  }
}

bool start_element_click(const ClickRequest& click, const AutomationJob& job,
                         const HelperStarter& start) {
  GestureRequest gesture;
  gesture.window = click.window;
  gesture.kind = GestureKind::kClick;
  gesture.x = click.x;
  gesture.y = click.y;
  gesture.button = kButtonLeft;
  return start_gesture(gesture_job(gesture, click.handle, job.context), job.context, click.sequence,
                       job.request_id, start);
}

}  // namespace libquorvane::internal_relay::ui_automation

#include "src/internal_relay/ui_automation/request_road.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

// The request object; the reader's positional form of the envelope (an array) is no request.
bool object_text(std::string_view payload) {
  const std::size_t first = payload.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && payload[first] == '{';
}

AutomationFailure invalid(std::string text) {
  return AutomationFailure{"invalid", std::move(text)};
}

void answer(const server::interfaces::AutomationContext& context, std::uint64_t request_id,
            AutomationFailure failure) {
  send_automation_response(context.outgoing.get(), request_id, std::unexpected(std::move(failure)));
}

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

std::chrono::milliseconds clamp_budget(std::uint32_t timeout_ms) {
  return std::clamp(std::chrono::milliseconds(timeout_ms), kShortestBudget, kLongestBudget);
}

std::expected<AutomationCommand, AutomationFailure> read_checked_command(std::string_view payload) {
  auto envelope = read_envelope(payload);
  if (!envelope || !object_text(payload)) {
    return std::unexpected(invalid(std::string(kUnreadableEnvelopeText)));
  }
  if (envelope->version != kAnswerVersion) {
    return std::unexpected(invalid(fmt::format(
        "Die Anfrageversion {} wird nicht unterstützt. Diese Pelvantor versteht Version {}.",
        envelope->version, kAnswerVersion)));
  }
  auto raw = read_raw_command(payload);
  if (!raw)
    return std::unexpected(invalid(fmt::format("Die Anfrage ist ungültig: {}", raw.error())));
  auto checked = check_automation_command(*raw);
  if (!checked) return std::unexpected(invalid(std::move(checked.error())));
  return std::move(*checked);
}

AutomationRoad::AutomationRoad(RoadOptions options) : options_(std::move(options)) {
  if (!options_.start_thread) options_.start_thread = start_detached;
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

void AutomationRoad::refuse_out_of_scope(const vqz::UiAutomationRequest& request,
                                         const server::interfaces::AutomationContext& context) {
  answer(context, request.id, AutomationFailure{"denied", std::string(kNotRemoteControlText)});
}

void AutomationRoad::handle_request(const vqz::UiAutomationRequest& request,
                                    const server::interfaces::AutomationContext& context) {
  if (!context.outgoing) return;
  if (!context.remote_control) {
    refuse_out_of_scope(request, context);
    return;
  }
  auto command = read_checked_command(request.payload);
  if (!command) {
    answer(context, request.id, std::move(command.error()));
    return;
  }
  // After the checks: an acting command with a bad member gets its own text in view-only mode.
  if (acts_on_desktop(*command) && !context.input_allowed) {
    answer(context, request.id, AutomationFailure{"denied", std::string(kViewOnlyText)});
    return;
  }
  AutomationJob job{std::move(*command), context, request.id, clamp_budget(request.timeout_ms),
                    options_.now()};
  job.unfinished_mark = server::interfaces::mark_unfinished(context.unfinished);

  std::lock_guard lock(slot_mutex_);
  if (slot_) {
    auto returned = slot_->send(std::move(job));
    if (!returned) return;
    // The worker has died: its queued jobs are lost, this one goes to a fresh worker.
    job = std::move(std::get<AutomationJob>(*returned));
  }
  start_worker(std::move(job));
}

void AutomationRoad::start_worker(AutomationJob job) {
  WorkerChannel channel = make_worker_channel();
  (void)channel.sender.send(std::move(job));
  WorkerSender stored = channel.sender;
  auto body = [receiver = std::make_shared<WorkerReceiver>(std::move(channel.receiver)),
               self = std::move(channel.sender), make_executor = options_.make_executor]() mutable {
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    run_automation_worker(std::move(*receiver), std::move(self), make_executor);
  };
  try {
    options_.start_thread(std::move(body));
  } catch (const std::system_error& error) {
    // The new channel goes with the job in it; the slot keeps what it held.
    LOG_ERROR(kWorkerLogTarget, "Failed to start the UI Automation thread: {}", error.what());
    return;
  }
  slot_ = std::move(stored);
}

void AutomationRoad::connection_gone(std::int32_t conn_id) {
  std::lock_guard lock(slot_mutex_);
  if (slot_) (void)slot_->send(ConnectionClosed{conn_id});
}

}  // namespace libquorvane::internal_relay::ui_automation

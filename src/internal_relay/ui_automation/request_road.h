#pragma once

// The road of an agent's automation request from the connection to the worker: whether the
// session may use automation, the envelope and its version, the command read and checked, the
// input right of acting commands, and the job queued for the one worker thread of the process,
// which is started on demand and again after it has died. Requests that fail on the road are
// answered at once; the worker side answers the others.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/internal_relay/ui_automation/worker.h"
#include "src/server/interfaces/automation.h"

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::string_view kNotRemoteControlText =
    "Die Fensterautomatisierung ist nur in einer angemeldeten Fernsteuerungssitzung möglich.";
inline constexpr std::string_view kUnreadableEnvelopeText =
    "Die Anfrage ist kein gültiges JSON mit Versionsfeld.";
inline constexpr std::string_view kViewOnlyText =
    "Die Pelvantor erlaubt in dieser Sitzung keine Eingaben. Im Nur-Ansehen-Modus ist nur das "
    "Lesen möglich.";

inline constexpr std::chrono::milliseconds kShortestBudget{100};
inline constexpr std::chrono::milliseconds kLongestBudget{3'600'000};

// The agent's `timeout_ms` raised to 100 ms and lowered to one hour.
std::chrono::milliseconds clamp_budget(std::uint32_t timeout_ms);

// The command a request's payload holds, checked, or the road's failure answer ("invalid" with
// its text). The session's rights play no part here.
std::expected<AutomationCommand, AutomationFailure> read_checked_command(std::string_view payload);

struct RoadOptions {
  // Made on each new worker thread; none (the default) answers every job "failed" with the
  // unavailability text.
  ExecutorFactory make_executor;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Starts the body on a detached thread; throws std::system_error when it cannot.
  std::function<void(std::function<void()>)> start_thread;
};

class AutomationRoad final : public server::interfaces::Automation {
 public:
  explicit AutomationRoad(RoadOptions options = {});

  // `submit_automation_request`
  void handle_request(const vqz::UiAutomationRequest& request,
                      const server::interfaces::AutomationContext& context) override;
  // `notify_automation_connection_closed`: queued behind every job the connection queued; never
  // starts a worker.
  void connection_gone(std::int32_t conn_id) override;
  // The not-remote-control refusal; no worker is started, nothing of the payload read.
  void refuse_out_of_scope(const vqz::UiAutomationRequest& request,
                           const server::interfaces::AutomationContext& context) override;

 private:
  // Under the slot lock.
  void start_worker(AutomationJob job);

  RoadOptions options_;
  std::mutex slot_mutex_;
  // Empty until the first accepted request; never emptied once filled.
  std::optional<WorkerSender> slot_;
};

}  // namespace libquorvane::internal_relay::ui_automation

#pragma once

// wait_for: a condition on a window or an element, checked when the command arrives and, while
// it is not met, again from the worker's list of pending waits at most every 50 ms, until it is
// met, fails or its time-out runs out. The command is answered exactly once, unless its
// connection closes first. Runs on the automation worker thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/worker.h"

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::chrono::milliseconds kWaitPollSpacing{50};
// A peer cannot make the worker evaluate more than this many conditions on every poll.
inline constexpr std::size_t kMaxWaitsPerConnection = 16;
inline constexpr std::size_t kMaxWaitsPerProcess = 64;

std::string too_many_connection_waits_text();
std::string too_many_process_waits_text();

// PendingWait: one waiting command.
struct PendingWait {
  command::WaitFor command;
  // The connection's id (its element registry), outgoing queue, displays and activity log.
  server::interfaces::AutomationContext context;
  std::uint64_t request_id = 0;
  // The entry log_wait_command made; none when the connection keeps no activity log.
  std::optional<std::uint64_t> sequence;
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point deadline{};
  nlohmann::json last_state = nlohmann::json::object();
};

// One evaluation: met or pending with a state object, or failed.
struct WaitEvaluation {
  enum class Kind { kMet, kPending, kFailed };
  Kind kind = Kind::kPending;
  nlohmann::json state = nlohmann::json::object();
  AutomationFailure failure;
};

// automation_wait_for: the condition evaluated once, now.
WaitEvaluation automation_wait_for(AtspiState& state, const PendingWait& wait);

// log_wait_command (also automation_log_wait): the running entry of a wait_for command.
std::optional<std::uint64_t> log_wait_command(AtspiState& state,
                                              const server::interfaces::AutomationContext& context,
                                              const command::WaitFor& wait);

// Whether a watched window is still there: it exists and is viewable, or it is hidden
// ("_NET_WM_STATE_HIDDEN", e.g. minimised). Without an X server no window is there.
bool x11_window_watchable(std::uint64_t window);

// The whole milliseconds from `started` to `now`, 0 when `now` lies before it.
std::uint64_t waited_ms(std::chrono::steady_clock::time_point started,
                        std::chrono::steady_clock::time_point now);

// ASCII letters without regard to case, every other byte as it is.
bool wait_value_equals(std::string_view current, std::string_view wanted);

// The worker's pending waits in arrival order. Dropping a wait (connection closed, list gone)
// answers nothing and marks its activity entry finished.
class WaitList {
 public:
  explicit WaitList(const base::Clock& clock = base::system_clock());
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // The executor's wait_for: the limits, the log entry and the first evaluation; a wait that is
  // neither met nor failed joins the end of the list.
  void start(AtspiState& state, const command::WaitFor& wait, const AutomationJob& job);
  // wait_poll_step: nothing before 50 ms have passed since the previous poll; otherwise every
  // wait once, in order, answering and removing those that ended.
  void poll(AtspiState& state);
  // The connection's waits go without answers.
  void drop_connection(std::int32_t conn_id);

  bool empty() const { return waits_.empty(); }
  std::size_t size() const { return waits_.size(); }
  std::size_t count_for(std::int32_t conn_id) const;

 private:
  // Answers and completes a wait that ended; false while it is pending before its deadline.
  bool finish(PendingWait& wait, WaitEvaluation evaluation, bool test_deadline);
  WaitEvaluation evaluate(AtspiState& state, const PendingWait& wait);

  const base::Clock* clock_;
  std::list<PendingWait> waits_;
  std::chrono::steady_clock::time_point last_poll_;
};

}  // namespace libquorvane::internal_relay::ui_automation

#pragma once

// The worker's command executor: for every job it logs the activity entry the local user sees,
// resolves the window or element the command names, runs the command through the accessibility
// layer and the X11 side, and answers the agent exactly once.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/mouse_commands.h"
#include "src/internal_relay/ui_automation/waits.h"
#include "src/internal_relay/ui_automation/window_list.h"
#include "src/internal_relay/ui_automation/worker.h"

namespace libquorvane::internal_relay::ui_automation {

// The X11 side as the accessibility layer asks for it.
WindowLookup x11_window_lookup();

// The window check every command naming a window makes first: "stale" unless the window exists
// and its frame rectangle can be read; that rectangle is the one element JSON is relative to.
std::expected<ElementRect, AutomationFailure> live_window_rect(AtspiContext& ctx,
                                                               std::uint64_t window);

// A process of the system's process table.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
  std::uint32_t uid = 0;
};
// Every process of `proc_root` whose status and name can be read, in directory order.
std::vector<ProcessEntry> read_process_table(const std::string& proc_root = "/proc");

// What the accessibility layer finds for a window: "available" with the toolkit when its frame
// has children, "blocked" when the bus refused, "empty" otherwise.
UiTreeStatus window_ui_tree_status(AtspiContext& ctx, std::uint64_t window);

class AutomationExecutor final : public CommandExecutor {
 public:
  // The waits' time comes from `clock`, which must be the clock the jobs are started by.
  explicit AutomationExecutor(AtspiBus bus, const base::Clock& clock = base::system_clock());
  void execute(AutomationJob job) override;
  void connection_closed(std::int32_t conn_id) override;
  bool has_pending_waits() const override { return !waits_.empty(); }
  void poll_waits() override { waits_.poll(state_); }

  AtspiState& state() { return state_; }
  // Where gestures and screenshots run (the process's helper threads).
  void set_helper_starter(HelperStarter start) { start_helper_ = std::move(start); }

 private:
  JobResult list_processes(const command::ListProcesses& cmd, const AutomationJob& job);
  JobResult get_tree(const command::GetTree& cmd, const AutomationJob& job);
  JobResult find_elements(const command::FindElements& cmd, const AutomationJob& job);
  // The window a read command is logged with: the target window, or the one stored with the
  // element; none when the element id does not resolve.
  std::optional<std::uint64_t> log_window(const AutomationTarget& target, std::int32_t conn_id);
  void window_action(const command::WindowAction& cmd, const AutomationJob& job);
  void element_action(const command::ElementAction& cmd, const AutomationJob& job);

  AtspiState state_;
  WaitList waits_;
  HelperStarter start_helper_ = shared_helper_starter();
};

// Connects to the accessibility bus of the session (AT_SPI_BUS_ADDRESS, else atspi_bus_connect
// through the session bus or the user's bus); none when there is none, the reason logged.
std::unique_ptr<CommandExecutor> make_automation_executor();

}  // namespace libquorvane::internal_relay::ui_automation

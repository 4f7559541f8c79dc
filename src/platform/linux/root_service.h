#pragma once

// The root service ("--service"): under the managed systemd unit it keeps one per-user server
// alive for the user at the desktop (a root server while only a login screen shows), restarts
// it when the session, the display or the X authority changes, when it died, and now and then
// while no connection-manager window is open, and serves the root side's channels beside it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "src/ipc/ipc_auth.h"
#include "src/platform/linux/desktop_session.h"
#include "src/platform/linux/user_server.h"

namespace libquorvane::platform::linux {

inline constexpr const char* kRootServiceTarget = "libquorvane::platform::linux";
// The managed unit "stop-service" disables and stops.
inline constexpr const char* kManagedServiceUnit = "pelvantor.service";

// The restart rules: a quick restart once the last connection-manager window closed, an hourly
// one otherwise (whole seconds past the last restart), and the pause after a kill.
inline constexpr std::chrono::seconds kQuickRestartAfter{60};
inline constexpr std::chrono::seconds kHourlyRestartAfter{3600};
inline constexpr std::chrono::milliseconds kAfterKillPause{30};
// The loop's pauses: before a start, a pass after a new session, a pass on the same session.
inline constexpr std::chrono::milliseconds kBeforeStartPause{300};
inline constexpr std::chrono::milliseconds kNewSessionPause{300};
inline constexpr std::chrono::milliseconds kSameSessionPause{500};

// Whether a connection-manager window of this program runs: some process under `proc_root`
// whose command line (NULs read as blanks) holds `program` + " --cm" (" --cm" alone when the
// program's path is unknown). The running executable when `program` is none.
bool find_cm_process(const std::filesystem::path& proc_root = "/proc",
                     std::optional<std::filesystem::path> program = std::nullopt);

// What the loop keeps between passes for the decision.
struct UserServerMemory {
  std::string remembered_uid;
  bool cm_seen = false;
  std::chrono::steady_clock::time_point last_restart{};
};

// What the loop and the decision ask of the machine. Every member left empty gets the
// machine's own answer from `system_root_service_machine`; tests hand in a fake clock and
// sleeper, a scripted session, and children whose kill and exit they decide.
struct RootServiceMachine {
  const base::Clock* clock = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(DesktopSession&)> refresh_session;
  std::function<void()> kill_all_user_servers;
  std::function<void(const DesktopSession*, ChildSlot&)> start_server_child;
  std::function<void(ChildSlot&)> stop_server_child;
  std::function<bool()> find_cm;
  std::function<base::Result<std::uint64_t>()> terminal_sessions;
  std::function<base::Result<void>(ServerChild&)> kill_child;
  // Whether the child has exited (reaping it); an error when that cannot be told.
  std::function<base::Result<bool>(ServerChild&)> poll_child;
  // Hands a variable to the servers started as root from now on (process_root_server_env).
  std::function<void(const std::string& name, const std::string& value)> set_env;
  std::function<std::string(std::string_view name)> option;
  std::function<bool(const std::vector<std::string>&)> systemctl;
  // Starts a detached thread; false when it cannot be created.
  std::function<bool(std::function<void()>)> spawn_thread;
};

// `machine` with the machine's own answer in every empty member; `desktop` (which outlives the
// result) answers the terminal count's question who the active user is.
RootServiceMachine system_root_service_machine(ipc::DesktopSessionSource& desktop,
                                               RootServiceMachine machine = {});

// One pass's decision whether to start a user server into `user_server`: the session changed
// (`display_changed`, or a uid that is known and new: X11 values exported when `export_x11`),
// or the periodic rules fired while no connection-manager window is open and no terminal
// session is; the server is killed then; the result is true when no server is left running.
bool decide_user_server_start(bool export_x11, bool display_changed, const DesktopSession& session,
                              UserServerMemory& memory, ChildSlot& user_server,
                              const RootServiceMachine& machine);

// The four threads the root service starts: the three uinput channels and its own "_service"
// channel. Each body runs until its channel ends.
struct RootServiceThreads {
  std::function<void()> uinput_control;
  std::function<void()> uinput_keyboard;
  std::function<void()> uinput_mouse;
  std::function<void()> service_endpoint;
};

// Installs the process's SIGINT handler; an error when one is installed already.
using InterruptInstaller = std::function<base::Result<void>(std::function<void()>)>;

// The routine: "stop-service", stray servers cleared, the four threads, the SIGINT handler
// (which clears `running`), then the session loop until `running` is false; both children are
// killed on the way out and "Exit" is logged.
void run_root_service(RootServiceThreads threads, std::shared_ptr<std::atomic<bool>> running,
                      const InterruptInstaller& install_interrupt,
                      const RootServiceMachine& machine);

// The active user as the root service's channels see it: the watch loop's cache while it holds
// a user; else one look-up of `fallback` shared by every caller that asks meanwhile and kept
// for `keep` (many refused connections cost one look-up, not one each). Every other question
// goes to `fallback`, which outlives this.
class WatchLoopDesktopSource final : public ipc::DesktopSessionSource {
 public:
  static constexpr std::chrono::seconds kKeep{1};
  explicit WatchLoopDesktopSource(ipc::DesktopSessionSource& fallback,
                                  const base::Clock& clock = base::system_clock(),
                                  std::chrono::nanoseconds keep = kKeep);

  std::optional<std::string> cached_active_uid() override;
  std::vector<std::string> seat0_values(const std::vector<int>& columns) override;
  std::vector<std::string> seat0_values_with_greeter(const std::vector<int>& columns) override;
  std::string session_property(const std::string& session, const std::string& property) override;

 private:
  ipc::DesktopSessionSource& fallback_;
  const base::Clock& clock_;
  std::chrono::nanoseconds keep_;
  // One look-up at a time; who waits for it takes its answer.
  std::mutex lookup_;
  std::mutex kept_mutex_;
  std::optional<std::string> kept_;
  std::chrono::steady_clock::time_point kept_at_{};
};

}  // namespace libquorvane::platform::linux

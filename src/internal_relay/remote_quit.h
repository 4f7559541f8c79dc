#pragma once

// A connected operator or agent ends the host program: refused while the program serves as the
// managed service or while another person is connected; otherwise every session is told to
// close, the quit thread waits briefly for them, ends the other processes of this executable and
// exits.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "src/server/interfaces/remote_quit.h"

namespace libquorvane::internal_relay {

inline constexpr std::string_view kQuitRefusedAsService =
    "Die Pelvantor läuft auf diesem Rechner als Dienst und stellt ihn dauerhaft bereit. Der "
    "Dienst würde sie sofort neu starten, deshalb lässt sie sich nicht über die Verbindung "
    "beenden. Soll der Rechner nicht mehr erreichbar sein, deinstallieren Sie den Dienst im "
    "Hauptfenster der Pelvantor.";
inline constexpr std::string_view kQuitRefusedForAHuman =
    "Gerade ist ein Mensch mit dieser Pelvantor verbunden. Sie lässt sich deshalb nicht beenden.";

// How long the quit thread waits for the sessions, how often it looks, and the pause after.
inline constexpr std::chrono::milliseconds kQuitSessionWait{3000};
inline constexpr std::chrono::milliseconds kQuitPoll{50};
inline constexpr std::chrono::milliseconds kQuitGrace{300};

// The table: `humans` is the number of authenticated connections whose agent flag is false (the
// requester among them when it is a person).
std::optional<std::string> quit_refusal_for(bool is_server, std::size_t humans,
                                            bool requester_is_agent);

struct AuthedCounts {
  std::size_t all = 0;
  std::size_t humans = 0;
};

// What the quit reads and does; `program_remote_quit_ports` fills the process's own around the
// three the connections' side gives.
struct RemoteQuitPorts {
  // The process was started with "--server" as its first argument.
  bool is_server = false;
  // The authenticated connections, counted under their list's lock.
  std::function<AuthedCounts()> authed_counts;
  // Close on every registered session's channel.
  std::function<void()> end_all_sessions;
  const base::Clock* clock = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs the body on a detached thread (default stack size); may throw std::system_error.
  std::function<void(std::function<void()>)> start_thread;
  std::function<void()> kill_siblings;
  std::function<void(int)> exit_process;
};

RemoteQuitPorts program_remote_quit_ports(std::function<AuthedCounts()> authed_counts,
                                          std::function<void()> end_all_sessions);

class ProgramRemoteQuit final : public server::interfaces::RemoteQuit {
 public:
  explicit ProgramRemoteQuit(RemoteQuitPorts ports) : ports_(std::move(ports)) {}

  std::optional<std::string> remote_quit_refusal(bool requester_is_agent) override;
  // A second request while one is under way does nothing.
  void handle_remote_quit() override;

  // The quit thread's body: the wait, the sibling kill and the exit.
  void run_quit_thread();

 private:
  RemoteQuitPorts ports_;
  std::atomic<bool> quit_started_{false};
};

// SIGKILL to every process but `self` whose executable is `exe` (compared component by
// component); a failed send is logged. The processes signalled.
std::vector<pid_t> kill_processes_of(const std::filesystem::path& exe, pid_t self);
// The same for this process's executable; nothing when it cannot be read.
void kill_sibling_processes();

}  // namespace libquorvane::internal_relay

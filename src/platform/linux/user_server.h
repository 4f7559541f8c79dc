#pragma once

// The per-user server the root service keeps inside the active desktop session: started as the
// session's user through sudo (or as root for a root login and a greeter on Wayland), stopped
// when the session goes, and stray server processes of the program cleared.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/result.h"
#include "src/platform/linux/desktop_session.h"
#include "src/platform/linux/sudo_env.h"

namespace libquorvane::platform::linux {

// A started child, held by a process file descriptor so that a signal or a wait can only ever
// reach that process. It is reaped in every case: by try_wait, wait, or, when it is dropped
// while still running, by a waiter of its own (it is not killed).
class ServerChild {
 public:
  // Takes over the child `pid` of this process (waited for by that pid alone when no process
  // descriptor can be opened).
  static ServerChild adopt(pid_t pid);
  ServerChild(ServerChild&& other) noexcept;
  ServerChild& operator=(ServerChild&& other) noexcept;
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  ~ServerChild();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Reaps it when it has ended; whether it has (an error when the wait fails).
  base::Result<bool> try_wait();
  // Waits until it has ended and reaps it.
  void wait();
  // SIGKILL through the process descriptor (none once reaped).
  base::Result<void> kill();

 private:
  ServerChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

// The watch loop's place for one started server.
using ChildSlot = std::optional<ServerChild>;

// The TERM a started server gets once any start found "xterm-256color"; process-wide in the
// program, one per test.
class TermMemory {
 public:
  std::optional<std::string> get() const;
  void remember_xterm_256color();

 private:
  mutable std::mutex mutex_;
  std::string value_;
};
TermMemory& process_term_memory();

// The variables the root service hands to the servers it starts as its own user: the DISPLAY
// and XAUTHORITY of the last X11 desktop session it saw. They are kept here and not in the
// service's environment, which its other threads copy for every program they start: setenv
// beside them is not safe. Process-wide in the program.
class RootServerEnv {
 public:
  void set(const std::string& name, const std::string& value);
  std::map<std::string, std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};
RootServerEnv& process_root_server_env();

// Whether the terminfo entry "xterm-256color" exists (TERMINFO, ~/.terminfo, the system folders)
// with at least 256 colours; looked up once per process.
bool xterm_256color_terminfo();

// What a start and the clearing of stray servers ask of the machine; the defaults are the
// machine's own.
struct UserServerContext {
  ProcessStarter* starter = nullptr;  // MachineProcessStarter when none
  // A process of the program as the service's own user with the service's environment and
  // the variables of process_root_server_env().
  std::function<base::Result<pid_t>(const std::vector<std::string>&)> spawn_self;
  base::platform::linux::EnvironmentLookup env = base::platform::linux::process_environment;
  TermMemory* term_memory = nullptr;  // process_term_memory() when none
  std::function<bool()> terminfo_256 = xterm_256color_terminfo;
  std::filesystem::path proc_root = "/proc";
  // The executable whose "--server" processes are stray; the running one when empty.
  std::filesystem::path program;
};

// The TERM for a server of the user `uid`: the remembered "xterm-256color", the service's own
// TERM when it is that, the TERM of the user's shells (bash, zsh, fish, sh; "dumb" and "unknown"
// passed over), "screen-256color" under tmux or screen, then by the terminfo entry
// "xterm-256color" or "xterm".
std::string choose_term(const std::string& uid, const UserServerContext& context = {});

// The session's variables for its server, each only when not empty, TERM last (always there).
EnvPairs user_server_env(const DesktopSession& session, const UserServerContext& context = {});

// SIGKILL to every process (other than this one) that runs the program with the first argument
// "--server"; look-alikes of another executable or another role are left alone.
void kill_server_processes(const UserServerContext& context = {});

// The server for `session` as its user through sudo ("No valid uid" without one); without a
// session, as this process's user with its environment and the RootServerEnv. Not waited
// for.
base::Result<ServerChild> spawn_user_server(const DesktopSession* session,
                                            const UserServerContext& context = {});

// spawn_user_server into `slot`; a failure is logged and leaves the slot as it was. A child the
// slot still held is dropped, not killed.
void start_user_server(const DesktopSession* session, ChildSlot& slot,
                       const UserServerContext& context = {});

// Empties `slot`: SIGKILL to a child not yet reaped, a short pause, and the child reaped.
void wait_child_or_kill(ChildSlot& slot);

}  // namespace libquorvane::platform::linux

#pragma once

// The server's background threads, which live as long as the process: the main IPC endpoint,
// the release of keys a peer has held down too long, and the reaper of the program's children.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/ipc/ipc_auth.h"
#include "src/server/service/service.h"

namespace libquorvane::ipc {
class IpcHandler;
}

namespace libquorvane::server {

// What the IPC endpoint thread runs and how it ends the process.
struct IpcEndpointDeps {
  // Serves the main endpoint (empty postfix) until it ends; an error when it could not start.
  std::function<base::Result<void>()> run_endpoint;
  // This process was started with "--server" as its first argument.
  bool server_role = false;
  // Asks whoever holds the endpoint to close; runs on a thread of its own.
  std::function<void()> ask_holder_to_close;
  std::function<void(int)> exit_process;
};

// The real ones: the main endpoint served with `handler` (which outlives the thread), its peer
// checks on `peer_checks` asking `desktop` (which outlives it too), the role from the command
// line, ask_endpoint_holder_to_close and std::exit.
IpcEndpointDeps ipc_endpoint_deps(ipc::IpcHandler& handler,
                                  vqz_common::runtime::BlockingLane peer_checks,
                                  ipc::DesktopSessionSource& desktop);

// Runs the endpoint; when it cannot start, logs "Failed to start ipc: {error}", in a server
// process also "ipc is occupied by another process, try kill it" and asks the holder to close
// (not when another user owns the endpoint's folder: nobody holds it), then ends the process with
// status -1.
void ipc_endpoint_thread(const IpcEndpointDeps& deps);

// Connects to the main endpoint (1000 ms) and sends Data::Close; every failure is ignored.
void ask_endpoint_holder_to_close();

// The input layer's releases of keys a peer holds down.
struct HeldKeys {
  // All keys (true) or only those held for 6 minutes or more (false).
  std::function<void(bool all)> release_pressed_keys;
  // Run when the server is interrupted, before it exits.
  std::function<void()> fix_key_down_timeout_at_exit;
};

inline constexpr std::chrono::seconds kHeldKeyCheckPause{10};

// Every 10 s: release the long-held keys. Runs until `stop` is requested (never, for the
// server's thread).
void held_key_release_loop(const HeldKeys& keys, service::Sleeper& sleeper,
                           std::stop_token stop = {});
[[noreturn]] void held_key_release_thread(HeldKeys keys);

// One child process the program started: its pid, descriptors it still holds (closed when it
// is reaped or the handle goes) and, once it has exited, its wait status.
class ChildProcess {
 public:
  struct Descriptors {
    int pidfd = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
  };

  ChildProcess(pid_t pid, Descriptors fds) : pid_(pid), fds_(fds) {}
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status (as waitpid gives it) once the child has exited.
  std::optional<int> exit_status() const;
  // Exit code of a child that exited normally.
  std::optional<int> exit_code() const;

  // Asks without blocking whether the child has exited; records the status when it has.
  // False while it runs or when the question fails.
  bool poll_exited();
  void close_descriptors();
  bool holds_descriptors() const;

 private:
  const pid_t pid_;
  mutable std::mutex mutex_;
  Descriptors fds_;
  std::optional<int> status_;
};

// The program's child processes, behind one mutex; entries are appended by whoever starts a
// child, and removed only by the reaper.
class ChildProcesses {
 public:
  void add(std::shared_ptr<ChildProcess> child);
  std::size_t size() const;
  // One pass: every child that has exited (or whose status is known) is removed and its
  // descriptors closed; returns how many went. Never blocks.
  std::size_t reap_once();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ChildProcess>> children_;
};

inline constexpr std::chrono::milliseconds kReaperPause{100};

void child_reaper_loop(ChildProcesses& children, service::Sleeper& sleeper,
                       std::stop_token stop = {});
[[noreturn]] void child_reaper_thread(ChildProcesses& children);

}  // namespace libquorvane::server

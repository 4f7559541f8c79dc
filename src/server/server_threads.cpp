#include "src/server/server_threads.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "libs/base/platform/process_role.h"
#include "libs/base/process.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_sync.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace libquorvane::server {

namespace {

constexpr std::string_view kLogTarget = "libquorvane::server";
constexpr std::uint64_t kCloseConnectTimeoutMs = 1000;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The wait status waitpid would have given for what waitid reported.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

}  // namespace

IpcEndpointDeps ipc_endpoint_deps(ipc::IpcHandler& handler,
                                  vqz_common::runtime::BlockingLane peer_checks,
                                  ipc::DesktopSessionSource& desktop) {
  IpcEndpointDeps deps;
  deps.run_endpoint = [&handler, peer_checks = std::move(peer_checks),
                       &desktop]() -> base::Result<void> {
    return std::unexpected(ipc::start_ipc_server_blocking("", handler, peer_checks, desktop));
  };
  deps.server_role = base::platform::is_server_role();
  deps.ask_holder_to_close = ask_endpoint_holder_to_close;
  // The process ends while its other threads run: nothing they use is destroyed under them.
  deps.exit_process = [](int status) { base::end_process_now(status); };
  return deps;
}

void ipc_endpoint_thread(const IpcEndpointDeps& deps) {
  base::Result<void> served = deps.run_endpoint();
  if (served) return;
  LOG_ERROR(kLogTarget, "Failed to start ipc: {}", served.error().message());
  // A folder another user made holds no endpoint: there is no holder to ask, and the error
  // already says what to do.
  if (deps.server_role && !ipc::is_unsafe_ipc_dir(served.error())) {
    LOG_ERROR(kLogTarget, "ipc is occupied by another process, try kill it");
    try {
      std::thread asking([&deps] {
        try {
          if (deps.ask_holder_to_close) deps.ask_holder_to_close();
        } catch (...) {
        }
      });
      asking.join();
    } catch (const std::system_error&) {
      // No thread for the request: the process ends all the same.
    }
  }
  deps.exit_process(-1);
}

void ask_endpoint_holder_to_close() {
  (void)vqz_common::runtime::block_on([]() -> boost::asio::awaitable<void> {
    auto connection = co_await ipc::ipc_connect(kCloseConnectTimeoutMs, "");
    if (!connection) co_return;
    (void)co_await ipc::ipc_send(*connection, ipc::Data{ipc::data::Close{}});
  }());
}

void held_key_release_loop(const HeldKeys& keys, service::Sleeper& sleeper, std::stop_token stop) {
  while (!stop.stop_requested()) {
    sleeper.sleep(kHeldKeyCheckPause);
    if (stop.stop_requested()) return;
    if (keys.release_pressed_keys) keys.release_pressed_keys(false);
  }
}

void held_key_release_thread(HeldKeys keys) {
  held_key_release_loop(keys, service::system_sleeper());
  std::abort();  // the loop has no stop request
}

ChildProcess::~ChildProcess() { close_descriptors(); }

std::optional<int> ChildProcess::exit_status() const {
  std::lock_guard guard(mutex_);
  return status_;
}

std::optional<int> ChildProcess::exit_code() const {
  auto status = exit_status();
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

bool ChildProcess::poll_exited() {
  std::lock_guard guard(mutex_);
  if (status_) return true;
  if (fds_.pidfd >= 0) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds_.pidfd), &info,
                 WEXITED | WNOHANG) != 0) {
      return false;
    }
    if (info.si_pid == 0) return false;  // still running
    status_ = wait_status_of(info);
    return true;
  }
  // 0 and negative pids name groups of children: asking would reap someone else's child.
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped != pid_) return false;
  status_ = status;
  return true;
}

void ChildProcess::close_descriptors() {
  std::lock_guard guard(mutex_);
  close_fd(fds_.pidfd);
  close_fd(fds_.stdin_fd);
  close_fd(fds_.stdout_fd);
  close_fd(fds_.stderr_fd);
}

bool ChildProcess::holds_descriptors() const {
  std::lock_guard guard(mutex_);
  return fds_.pidfd >= 0 || fds_.stdin_fd >= 0 || fds_.stdout_fd >= 0 || fds_.stderr_fd >= 0;
}

void ChildProcesses::add(std::shared_ptr<ChildProcess> child) {
  if (!child) return;
  std::lock_guard guard(mutex_);
  children_.push_back(std::move(child));
}

std::size_t ChildProcesses::size() const {
  std::lock_guard guard(mutex_);
  return children_.size();
}

std::size_t ChildProcesses::reap_once() {
  std::lock_guard guard(mutex_);
  std::size_t reaped = 0;
  for (auto it = children_.begin(); it != children_.end();) {
    if ((*it)->poll_exited()) {
      (*it)->close_descriptors();
      it = children_.erase(it);
      ++reaped;
    } else {
      ++it;
    }
  }
  return reaped;
}

void child_reaper_loop(ChildProcesses& children, service::Sleeper& sleeper, std::stop_token stop) {
  while (!stop.stop_requested()) {
    children.reap_once();
    sleeper.sleep(kReaperPause);
  }
}

void child_reaper_thread(ChildProcesses& children) {
  child_reaper_loop(children, service::system_sleeper());
  std::abort();  // the loop has no stop request
}

}  // namespace libquorvane::server

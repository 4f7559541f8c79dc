#include "src/internal_relay/remote_quit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/process_role.h"
#include "libs/base/process.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay {

namespace {

constexpr const char* kTarget = "libquorvane::internal_relay::remote_quit";

}  // namespace

std::optional<std::string> quit_refusal_for(bool is_server, std::size_t humans,
                                            bool requester_is_agent) {
  if (is_server) return std::string(kQuitRefusedAsService);
  const std::size_t allowed = requester_is_agent ? 0 : 1;
  if (humans <= allowed) return std::nullopt;
  return std::string(kQuitRefusedForAHuman);
}

RemoteQuitPorts program_remote_quit_ports(std::function<AuthedCounts()> authed_counts,
                                          std::function<void()> end_all_sessions) {
  return RemoteQuitPorts{
      .is_server = base::platform::is_server_role(),
      .authed_counts = std::move(authed_counts),
      .end_all_sessions = std::move(end_all_sessions),
      .clock = &base::system_clock(),
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
      .kill_siblings = [] { kill_sibling_processes(); },
      // The connections' and services' threads still run: no destructor runs under them.
      .exit_process = [](int code) { base::end_process_now(code); },
  };
}

std::optional<std::string> ProgramRemoteQuit::remote_quit_refusal(bool requester_is_agent) {
  const AuthedCounts counts = ports_.authed_counts();
  return quit_refusal_for(ports_.is_server, counts.humans, requester_is_agent);
}

void ProgramRemoteQuit::handle_remote_quit() {
  if (quit_started_.exchange(true)) return;
  LOG_INFO(kTarget, "Ending the Pelvantor on the request of a connection");
  ports_.end_all_sessions();
  try {
    ports_.start_thread([this] { run_quit_thread(); });
  } catch (const std::system_error& e) {
    LOG_ERROR(kTarget, "Failed to start the quit thread: {}", e.what());
  }
}

void ProgramRemoteQuit::run_quit_thread() {
  const auto deadline = ports_.clock->now() + kQuitSessionWait;
  while (ports_.authed_counts().all != 0 && ports_.clock->now() < deadline) ports_.sleep(kQuitPoll);
  ports_.sleep(kQuitGrace);
  ports_.kill_siblings();
  ports_.exit_process(0);
}

std::vector<pid_t> kill_processes_of(const std::filesystem::path& exe, pid_t self) {
  std::vector<pid_t> signalled;
  for (const auto& process : base::platform::process_snapshot()) {
    if (process.pid == self || !process.exe || *process.exe != exe) continue;
    if (::kill(process.pid, SIGKILL) != 0) {
      LOG_WARN(kTarget, "Failed to end the process {} of this Pelvantor", process.pid);
      continue;
    }
    signalled.push_back(process.pid);
  }
  return signalled;
}

void kill_sibling_processes() {
  auto exe = base::platform::own_executable();
  if (!exe) return;
  (void)kill_processes_of(*exe, ::getpid());
}

}  // namespace libquorvane::internal_relay

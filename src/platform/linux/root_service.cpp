#include "src/platform/linux/root_service.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/atomic_file.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_requests.h"
#include "src/platform/linux/active_user.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::platform::linux {

namespace fs = std::filesystem;

namespace {

// An error the routine does not act on: its text and where it was dropped, at debug level.
void log_ignored(std::string_view error,
                 const std::source_location where = std::source_location::current()) {
  LOG_DEBUG(kRootServiceTarget, "{}, {}:{}:{}", error, where.file_name(), where.line(),
            where.column());
}

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whole seconds from `since` to `now`; a `since` in the future counts as none.
std::chrono::seconds whole_seconds_since(std::chrono::steady_clock::time_point since,
                                         std::chrono::steady_clock::time_point now) {
  if (now <= since) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

// SIGKILL to the slot's child (the slot keeps it); a failure is only logged.
void kill_in_slot(ChildSlot& slot, const RootServiceMachine& machine) {
  if (!slot) return;
  if (auto killed = machine.kill_child(*slot); !killed) log_ignored(killed.error().message());
}

}  // namespace

bool find_cm_process(const fs::path& proc_root, std::optional<fs::path> program) {
  if (!program) {
    auto own = base::platform::own_executable();
    if (own) program = *own;
  }
  const std::string pattern =
      (program ? base::utf8_lossy(program->native()) : std::string()) + " --cm";
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) {
    if (!all_digits(entry.path().filename().native())) continue;
    // A process that ends meanwhile fails the read: it is no connection manager any more.
    auto cmdline = base::read_file(entry.path() / "cmdline");
    if (!cmdline) continue;
    std::string line = base::utf8_lossy(*cmdline);
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (line.find(pattern) != std::string::npos) return true;
  }
  return false;
}

RootServiceMachine system_root_service_machine(ipc::DesktopSessionSource& desktop,
                                               RootServiceMachine machine) {
  if (!machine.clock) machine.clock = &base::system_clock();
  // A sleep a signal cuts short goes on for the rest of its time.
  if (!machine.sleep)
    machine.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!machine.refresh_session)
    machine.refresh_session = [](DesktopSession& session) { find_active_desktop_session(session); };
  if (!machine.kill_all_user_servers)
    machine.kill_all_user_servers = [] { kill_server_processes(); };
  if (!machine.start_server_child)
    machine.start_server_child = [](const DesktopSession* session, ChildSlot& slot) {
      start_user_server(session, slot);
    };
  if (!machine.stop_server_child) machine.stop_server_child = wait_child_or_kill;
  if (!machine.find_cm) machine.find_cm = [] { return find_cm_process(); };
  if (!machine.terminal_sessions)
    machine.terminal_sessions = [&desktop] {
      return ipc::get_terminal_session_count_blocking(desktop);
    };
  if (!machine.kill_child) machine.kill_child = [](ServerChild& child) { return child.kill(); };
  if (!machine.poll_child) machine.poll_child = [](ServerChild& child) { return child.try_wait(); };
  if (!machine.set_env)
    machine.set_env = [](const std::string& name, const std::string& value) {
      process_root_server_env().set(name, value);
    };
  if (!machine.option)
    machine.option = [](std::string_view name) { return vqz_common::config::get_option(name); };
  if (!machine.systemctl) machine.systemctl = run_systemctl;
  if (!machine.spawn_thread)
    machine.spawn_thread = [](std::function<void()> body) {
      try {
        std::thread(std::move(body)).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  return machine;
}

bool decide_user_server_start(bool export_x11, bool display_changed, const DesktopSession& session,
                              UserServerMemory& memory, ChildSlot& user_server,
                              const RootServiceMachine& machine) {
  const bool cm = machine.find_cm();
  bool kill = false;
  if (display_changed || (!session.uid.empty() && session.uid != memory.remembered_uid)) {
    memory.remembered_uid = session.uid;
    if (export_x11) {
      LOG_INFO(kRootServiceTarget, "DISPLAY: {}", session.display);
      LOG_INFO(kRootServiceTarget, "XAUTHORITY: {}", session.xauth);
      // Servers started as root from now on get them.
      if (!session.display.empty()) machine.set_env("DISPLAY", session.display);
      if (!session.xauth.empty()) machine.set_env("XAUTHORITY", session.xauth);
    }
    kill = true;
  } else if (!cm) {
    const auto passed = whole_seconds_since(memory.last_restart, machine.clock->now());
    if ((memory.cm_seen && passed > kQuickRestartAfter) || passed > kHourlyRestartAfter) {
      // A failed count (no server to answer) never holds a restart up.
      auto count = machine.terminal_sessions();
      if (count && *count > 0) return false;
      LOG_INFO(kRootServiceTarget, "restart server");
      kill = true;
    }
  }
  if (kill && user_server) {
    kill_in_slot(user_server, machine);
    machine.sleep(kAfterKillPause);
    memory.last_restart = machine.clock->now();
  }
  bool start = true;
  if (user_server) {
    auto ended = machine.poll_child(*user_server);
    if (ended && *ended) {
      user_server.reset();
    } else {
      start = false;
    }
  }
  memory.cm_seen = cm;
  return start;
}

void run_root_service(RootServiceThreads threads, std::shared_ptr<std::atomic<bool>> running,
                      const InterruptInstaller& install_interrupt,
                      const RootServiceMachine& machine) {
  if (machine.option("stop-service") == "Y") {
    // The unit by its own name, each command on its own: no shell in between.
    for (const char* verb : {"disable", "stop"}) {
      if (!machine.systemctl({verb, kManagedServiceUnit}))
        log_ignored(std::string("systemctl ") + verb + " " + kManagedServiceUnit + " failed");
    }
  }
  machine.kill_all_user_servers();

  for (std::function<void()>* body : {&threads.uinput_control, &threads.uinput_keyboard,
                                      &threads.uinput_mouse, &threads.service_endpoint}) {
    if (!*body) continue;
    if (!machine.spawn_thread(std::move(*body))) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }

  if (auto installed = install_interrupt([running] { running->store(false); }); !installed) {
    std::printf("Failed to set Ctrl-C handler: %s\n", installed.error().message().c_str());
    std::fflush(stdout);
  }

  DesktopSession session;
  ChildSlot user_slot;
  ChildSlot root_slot;
  UserServerMemory memory;
  memory.last_restart = machine.clock->now();
  std::string previous_sid;
  std::string previous_display;
  std::string previous_xauth;

  while (running->load()) {
    machine.refresh_session(session);
    set_cached_active_user(session);
    if (session.username.empty()) {
      machine.kill_all_user_servers();
      machine.sleep(kBeforeStartPause);
      machine.stop_server_child(user_slot);
      machine.stop_server_child(root_slot);
    } else if (session.username == "root" || session.username == "sddm" ||
               (session.username == "gdm" && session.protocol == "wayland")) {
      // A login screen or a root desktop: the server runs as root.
      machine.stop_server_child(user_slot);
      if (decide_user_server_start(true, false, session, memory, root_slot, machine)) {
        machine.kill_all_user_servers();
        machine.sleep(kBeforeStartPause);
        machine.start_server_child(nullptr, root_slot);
      }
    } else {
      machine.stop_server_child(root_slot);
      const bool display_changed =
          session.display != previous_display || session.xauth != previous_xauth;
      previous_display = session.display;
      previous_xauth = session.xauth;
      if (decide_user_server_start(session.protocol != "wayland", display_changed, session, memory,
                                   user_slot, machine)) {
        machine.kill_all_user_servers();
        machine.sleep(kBeforeStartPause);
        machine.start_server_child(&session, user_slot);
      }
    }
    machine.sleep(session.sid == previous_sid ? kSameSessionPause : kNewSessionPause);
    previous_sid = session.sid;
  }

  // Killed, not waited for: the process ends after this.
  kill_in_slot(user_slot, machine);
  kill_in_slot(root_slot, machine);
  LOG_INFO(kRootServiceTarget, "Exit");
}

WatchLoopDesktopSource::WatchLoopDesktopSource(ipc::DesktopSessionSource& fallback,
                                               const base::Clock& clock,
                                               std::chrono::nanoseconds keep)
    : fallback_(fallback), clock_(clock), keep_(keep) {}

std::optional<std::string> WatchLoopDesktopSource::cached_active_uid() {
  if (auto cached = get_cached_active_user()) return cached->uid;
  auto fresh = [this]() -> std::optional<std::string> {
    std::lock_guard lock(kept_mutex_);
    if (kept_ && clock_.now() - kept_at_ < keep_) return kept_;
    return std::nullopt;
  };
  if (auto kept = fresh()) return kept;
  // Who comes while a look-up runs waits for it and takes its answer.
  std::lock_guard lookup(lookup_);
  if (auto kept = fresh()) return kept;
  std::optional<std::string> uid = fallback_.cached_active_uid();
  if (!uid) {
    auto values = fallback_.seat0_values({1});
    uid = values.empty() ? std::string() : values.front();
  }
  std::lock_guard lock(kept_mutex_);
  kept_ = uid;
  kept_at_ = clock_.now();
  return uid;
}

std::vector<std::string> WatchLoopDesktopSource::seat0_values(const std::vector<int>& columns) {
  return fallback_.seat0_values(columns);
}

std::vector<std::string> WatchLoopDesktopSource::seat0_values_with_greeter(
    const std::vector<int>& columns) {
  return fallback_.seat0_values_with_greeter(columns);
}

std::string WatchLoopDesktopSource::session_property(const std::string& session,
                                                     const std::string& property) {
  return fallback_.session_property(session, property);
}

}  // namespace libquorvane::platform::linux

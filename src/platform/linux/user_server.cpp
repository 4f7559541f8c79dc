#include "src/platform/linux/user_server.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// The C library's header declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"
#include "src/platform/linux/linux_platform.h"
#include "src/platform/linux/process_env.h"

// Last: the terminfo header names every capability as a macro.
#include <term.h>

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "libquorvane::platform::linux";
constexpr const char* kXterm256 = "xterm-256color";
constexpr auto kKillPause = std::chrono::milliseconds(30);

std::string errno_text(int error) { return std::strerror(error); }

// One wait on the child: with WNOHANG, whether it has ended.
base::Result<bool> wait_once(pid_t pid, int pidfd, bool block) {
  const int flags = block ? 0 : WNOHANG;
  for (;;) {
    int rc;
    bool ended;
    if (pidfd >= 0) {
      siginfo_t info{};
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | flags);
      ended = rc == 0 && info.si_pid != 0;
    } else {
      int status = 0;
      rc = ::waitpid(pid, &status, flags);
      ended = rc == pid;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::make_error(errno_text(errno), base::ErrorKind::kIo);
    return ended;
  }
}

ProcessStarter& starter_of(const UserServerContext& context) {
  static MachineProcessStarter machine;
  return context.starter != nullptr ? *context.starter : machine;
}

TermMemory& memory_of(const UserServerContext& context) {
  return context.term_memory != nullptr ? *context.term_memory : process_term_memory();
}

std::optional<std::string> utf8_env(const UserServerContext& context, std::string_view name) {
  auto value = context.env(name);
  if (!value || !base::utf8_valid(*value)) return std::nullopt;
  return value;
}

// The TERM of the shells of `uid`; the first found when none is "xterm-256color".
std::optional<std::string> shell_term(std::uint32_t uid, const UserServerContext& context) {
  static const RE2 shells("(^|/)bash(\\s|$)|(^|/)zsh(\\s|$)|(^|/)fish(\\s|$)|(^|/)sh(\\s|$)");
  std::vector<std::string> found;
  // In the folder's own order, as the kernel lists the processes.
  for (const auto& process : base::platform::process_snapshot_in(context.proc_root)) {
    if (process.uid != uid || process.args.empty()) continue;
    if (!RE2::PartialMatch(process.args.front(), shells)) continue;
    auto term =
        environ_file_value(context.proc_root / std::to_string(process.pid) / "environ", "TERM");
    if (!term || *term == "dumb" || *term == "unknown") continue;
    if (*term == kXterm256) return term;
    if (std::find(found.begin(), found.end(), *term) == found.end()) found.push_back(*term);
  }
  if (found.empty()) return std::nullopt;
  LOG_DEBUG(kTarget, "TERM_XTERM_256COLOR not found, using fallback TERM: {}", found.front());
  return found.front();
}

}  // namespace

ServerChild ServerChild::adopt(pid_t pid) {
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Still our child: it is waited for by its pid alone, never by any pid.
    LOG_DEBUG(kTarget, "pidfd_open of {}: {}", pid, errno_text(errno));
  }
  return ServerChild(pid, pidfd);
}

ServerChild::ServerChild(ServerChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ServerChild& ServerChild::operator=(ServerChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

ServerChild::~ServerChild() { release(); }

void ServerChild::release() {
  if (pid_ > 0 && !reaped_) {
    auto ended = wait_once(pid_, pidfd_, false);
    if (ended && !*ended) {
      // Still running: dropped without a kill, but never left a zombie once it ends.
      try {
        std::thread([pid = pid_, pidfd = pidfd_] {
          (void)wait_once(pid, pidfd, true);
          if (pidfd >= 0) ::close(pidfd);
        }).detach();
        pidfd_ = -1;
      } catch (const std::system_error& e) {
        LOG_WARN(kTarget, "No waiter for the dropped child {}: {}", pid_, e.what());
      }
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  reaped_ = true;
}

base::Result<bool> ServerChild::try_wait() {
  if (reaped_) return true;
  auto ended = wait_once(pid_, pidfd_, false);
  if (ended && *ended) reaped_ = true;
  return ended;
}

void ServerChild::wait() {
  if (reaped_) return;
  (void)wait_once(pid_, pidfd_, true);
  reaped_ = true;
}

base::Result<void> ServerChild::kill() {
  if (reaped_) return base::make_error("already reaped", base::ErrorKind::kGeneric);
  const int rc =
      pidfd_ >= 0 ? ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) : ::kill(pid_, SIGKILL);
  if (rc != 0) return base::make_error(errno_text(errno), base::ErrorKind::kIo);
  return {};
}

std::optional<std::string> TermMemory::get() const {
  std::lock_guard lock(mutex_);
  if (value_.empty()) return std::nullopt;
  return value_;
}

void TermMemory::remember_xterm_256color() {
  std::lock_guard lock(mutex_);
  value_ = kXterm256;
}

void RootServerEnv::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[name] = value;
}

std::map<std::string, std::string> RootServerEnv::get() const {
  std::lock_guard lock(mutex_);
  return values_;
}

RootServerEnv& process_root_server_env() {
  static RootServerEnv env;
  return env;
}

TermMemory& process_term_memory() {
  static TermMemory memory;
  return memory;
}

bool xterm_256color_terminfo() {
  static const bool capable = [] {
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    TERMINAL* previous = cur_term;
    int error = 0;
    bool result = false;
    if (::setupterm(kXterm256, out, &error) == 0) {  // the header's OK
      result = ::tigetnum(const_cast<char*>("colors")) >= 256;
      TERMINAL* ours = ::set_curterm(previous);
      ::del_curterm(ours);
    }
    if (out >= 0) ::close(out);
    return result;
  }();
  return capable;
}

std::string choose_term(const std::string& uid, const UserServerContext& context) {
  TermMemory& memory = memory_of(context);
  if (auto remembered = memory.get()) return *remembered;
  if (!uid.empty() && context.env("TERM") == std::optional<std::string>(kXterm256)) {
    memory.remember_xterm_256color();
    return kXterm256;
  }
  if (!uid.empty()) {
    if (auto parsed = parse_uid_text(uid)) {
      if (auto term = shell_term(*parsed, context)) {
        if (*term == kXterm256) memory.remember_xterm_256color();
        return *term;
      }
    }
  }
  if (utf8_env(context, "TMUX") || utf8_env(context, "STY")) return "screen-256color";
  if (context.terminfo_256 && context.terminfo_256()) return kXterm256;
  return "xterm";
}

EnvPairs user_server_env(const DesktopSession& session, const UserServerContext& context) {
  EnvPairs env;
  auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) env.emplace_back(name, value);
  };
  add("DISPLAY", session.display);
  add("XAUTHORITY", session.xauth);
  add("WAYLAND_DISPLAY", session.wayland_display);
  add("HOME", session.home);
  add("DBUS_SESSION_BUS_ADDRESS", session.dbus_session_bus_address);
  for (const char* own :
       {"QUORVANE_FORCED_DISPLAY_SERVER", "PULSE_LATENCY_MSEC", "PIPEWIRE_LATENCY"}) {
    add(own, utf8_env(context, own).value_or(""));
  }
  env.emplace_back("TERM", choose_term(session.uid, context));
  return env;
}

void kill_server_processes(const UserServerContext& context) {
  fs::path program = context.program;
  if (program.empty()) {
    auto own = base::platform::own_executable();
    if (!own) return;
    program = *own;
  }
  // Only what really runs the program (its executable, not a name in a command line) in the
  // server role; the check is repeated on the held descriptor, so a pid reused meanwhile is
  // not hit.
  auto is_server = [&](const base::platform::ProcessRecord& p) {
    return p.exe && is_program_process(p, program, "--server");
  };
  const pid_t self = ::getpid();
  for (const auto& process : base::platform::process_snapshot_in(context.proc_root)) {
    if (process.pid == self || !is_server(process)) continue;
    const int pidfd = ::pidfd_open(process.pid, 0);
    if (pidfd < 0) continue;
    auto again = base::platform::read_process_in(context.proc_root, process.pid);
    if (again && is_server(*again)) (void)::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
}

base::Result<ServerChild> spawn_user_server(const DesktopSession* session,
                                            const UserServerContext& context) {
  if (session == nullptr) {
    auto pid = context.spawn_self
                   ? context.spawn_self({"--server"})
                   : common::spawn_self_process({"--server"}, process_root_server_env().get());
    if (!pid) return std::unexpected(pid.error());
    return ServerChild::adopt(*pid);
  }
  EnvPairs env = user_server_env(*session, context);
  ProcessStarter& starter = starter_of(context);
  auto exe = starter.executable();
  if (!exe) return std::unexpected(exe.error());
  if (session->uid.empty()) return base::make_error("No valid uid", base::ErrorKind::kNotFound);
  auto command = sudo_command(starter.sudo_preserves_env(),
                              UserPair{session->uid, session->username}, *exe, {"--server"}, env);
  auto pid = starter.spawn(command.argv, command.options);
  if (!pid) return std::unexpected(pid.error());
  return ServerChild::adopt(*pid);
}

void start_user_server(const DesktopSession* session, ChildSlot& slot,
                       const UserServerContext& context) {
  auto child = spawn_user_server(session, context);
  if (!child) {
    LOG_ERROR(kTarget, "Failed to start server: {}", child.error().message());
    return;
  }
  slot = std::move(*child);
}

void wait_child_or_kill(ChildSlot& slot) {
  if (!slot) return;
  ServerChild child = std::move(*slot);
  slot.reset();
  if (!child.reaped()) {
    if (auto killed = child.kill(); !killed) {
      const auto where = std::source_location::current();
      LOG_DEBUG(kTarget, "{} ({} at {}:{})", killed.error().message(), kTarget, where.file_name(),
                where.line());
    }
  }
  std::this_thread::sleep_for(kKillPause);
  auto ended = child.try_wait();
  if (!ended) {
    LOG_ERROR(kTarget, "error attempting to wait: {}", ended.error().message());
  } else if (!*ended) {
    child.wait();
  }
}

}  // namespace libquorvane::platform::linux

#include "src/server/terminal_service/pty.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <vector>

#include "libs/base/platform/user_database.h"

extern char** environ;

namespace libquorvane::server::terminal_service {
namespace {

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::optional<ShellAccount> from_entry(std::optional<base::platform::UserEntry> entry) {
  if (!entry) return std::nullopt;
  ShellAccount a;
  a.uid = static_cast<uid_t>(entry->uid);
  a.gid = static_cast<gid_t>(entry->gid);
  a.name = std::move(entry->name);
  a.home = entry->home.empty() ? "/" : std::move(entry->home);
  a.shell = std::move(entry->shell);
  return a;
}

// What a shell keeps of the server's environment: the locale, the time zone and the way to the
// user's desktop session. The rest is the server's own (its settings, library paths, whatever
// it was started with) and stays out, as a login starts afresh.
bool kept_from_server(std::string_view name) {
  static constexpr std::string_view kKept[] = {"LANG",
                                               "LANGUAGE",
                                               "TZ",
                                               "DISPLAY",
                                               "WAYLAND_DISPLAY",
                                               "XAUTHORITY",
                                               "DBUS_SESSION_BUS_ADDRESS",
                                               "XDG_RUNTIME_DIR"};
  if (name.starts_with("LC_")) return true;
  for (std::string_view kept : kKept) {
    if (name == kept) return true;
  }
  return false;
}

// The peer's terminal emulates an xterm; the 256-colour entry when this system knows it.
const std::string& terminal_type() {
  static const std::string type = [] {
    for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
      const std::string entry = std::string(dir) + "/x/xterm-256color";
      if (::access(entry.c_str(), R_OK) == 0) return std::string("xterm-256color");
    }
    return std::string("xterm");
  }();
  return type;
}

std::vector<std::string> child_env(const ShellAccount& account, bool switching) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || !kept_from_server(kv.substr(0, eq))) continue;
    merged[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  std::string home = account.home;
  if (!switching) {
    if (const char* own = ::getenv("HOME"); own && *own) home = own;
  }
  merged["HOME"] = home;
  merged["USER"] = account.name;
  merged["LOGNAME"] = account.name;
  if (!account.shell.empty()) merged["SHELL"] = account.shell;
  // The search path login gives a user on this system.
  merged["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
  merged["TERM"] = terminal_type();
  std::vector<std::string> out;
  for (auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void close_from(int first, int keep) {
  if (keep >= first) {
    if (keep > first) ::syscall(SYS_close_range, first, keep - 1, 0);
    ::syscall(SYS_close_range, keep + 1, ~0U, 0);
  } else {
    ::syscall(SYS_close_range, first, ~0U, 0);
  }
}

// As root: fork, and in the child only async-signal-safe calls before exec.
base::Result<pid_t> fork_as(const std::string& shell, const std::string& slave_name,
                            const ShellAccount& account, const std::string& dir,
                            std::vector<std::string> env) {
  int ngroups = 64;
  std::vector<gid_t> groups(ngroups);
  if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &ngroups) < 0) {
    groups.resize(ngroups);
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &ngroups) < 0)
      return base::make_error("Could not read the groups of " + account.name);
  }
  groups.resize(ngroups);
  std::vector<std::string> args{shell};
  auto argv = pointers(args);
  auto envp = pointers(env);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::make_error(errno_text("pipe", errno));
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int errfd = report[1];
    auto fail = [errfd](int step) {
      int payload[2] = {step, errno};
      (void)!::write(errfd, payload, sizeof payload);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::setsid() < 0) fail(1);
    const int tty = ::open(slave_name.c_str(), O_RDWR);
    if (tty < 0) fail(2);
    if (::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) fail(3);
    close_from(3, errfd);
    if (::setgroups(groups.size(), groups.data()) != 0) fail(4);
    if (::setgid(account.gid) != 0) fail(5);
    if (::setuid(account.uid) != 0) fail(6);
    if (::setuid(0) == 0) fail(6);
    if (::chdir(dir.c_str()) != 0 && ::chdir("/") != 0) fail(7);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(shell.c_str(), argv.data(), envp.data());
    fail(8);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return base::make_error(errno_text("fork", fork_errno));
  }
  int payload[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], payload, sizeof payload);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::make_error("The shell could not start (step " + std::to_string(payload[0]) +
                            "): " + std::strerror(payload[1]));
  }
  return pid;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<void> PtyPair::resize(std::uint16_t rows, std::uint16_t cols) const {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0)
    return base::make_error(errno_text("Failed to resize the terminal", errno));
  return {};
}

base::Result<Fd> PtyPair::clone_master() const {
  const int fd = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return base::make_error(errno_text("dup", errno));
  return Fd(fd);
}

base::Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols, std::optional<uid_t> owner) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1, slave = -1;
  char name[PATH_MAX] = {};
  if (::openpty(&master, &slave, name, nullptr, &ws) != 0)
    return base::make_error(errno_text("openpty", errno));
  PtyPair pair{Fd(master), Fd(slave), name};
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (owner && ::fchown(slave, *owner, static_cast<gid_t>(-1)) != 0)
    return base::make_error(errno_text("chown of the terminal", errno));
  if (::fchmod(slave, 0600) != 0)
    return base::make_error(errno_text("chmod of the terminal", errno));
  return pair;
}

std::optional<ShellAccount> account_by_uid(uid_t uid) {
  return from_entry(base::platform::user_by_uid(static_cast<std::uint32_t>(uid)));
}

std::optional<ShellAccount> account_by_name(const std::string& name) {
  return from_entry(base::platform::user_by_name(name));
}

ChildProcess::Wait ChildProcess::try_wait() {
  if (reaped_) return Exited{code_};
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return Running{};
  if (got < 0) return base::Error(errno_text("waitpid", errno));
  reaped_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  return Exited{code_};
}

base::Result<void> ChildProcess::kill() {
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0) return base::make_error(errno_text("kill", errno));
  return {};
}

base::Result<pid_t> spawn_on_pty(const std::string& shell, const std::string& slave_name,
                                 const ShellAccount& account,
                                 const std::optional<std::string>& working_dir) {
  const bool as_root = ::geteuid() == 0;
  if (as_root && account.uid == 0) return base::make_error("A shell never runs as root");
  std::string dir = working_dir.value_or(account.home);
  if (!as_root) {
    if (!working_dir) {
      if (const char* home = ::getenv("HOME"); home && *home) dir = home;
    }
    auto env = child_env(account, false);
    auto envp = pointers(env);
    std::vector<std::string> args{shell};
    auto argv = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, slave_name.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::make_error(errno_text(("Failed to start " + shell).c_str(), rc));
    return pid;
  }
  return fork_as(shell, slave_name, account, dir, child_env(account, true));
}

}  // namespace libquorvane::server::terminal_service

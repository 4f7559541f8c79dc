/*
 * Starts child processes and, on request, feeds, captures, times and reaps them; it also ends this
 * process in an orderly way. The ways to start a child differ only in the descriptors they
 * prepare: all go through one spawn step, which checks the texts, merges the environment, finds
 * the program and calls posix_spawn. Running to completion then moves data through the pipes with
 * poll and collects the exit status, while the other two hand the pid back and leave the reaping
 * to the caller. The end hooks are separate state, shared by the whole process behind a mutex.
 */
#include "libs/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "libs/base/descriptors.h"
#include "libs/base/utf8_text.h"

extern char** environ;

namespace base {
namespace {

// Owns both ends of a pipe: index 0 reads, index 1 writes, and -1 marks an end that is closed or
// handed on. The destructor closes what is left, so an early return leaks nothing. Pass it by
// reference, since a copy would close the same descriptors again.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() {
    close_end(0);
    close_end(1);
  }
};

// Removals come before additions, so a name in both lists ends up with the value from `env`. The
// map leaves one entry per name. Only the first '=' splits an entry: "A=b=c" is the name "A" with
// the value "b=c".
std::vector<std::string> build_env(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    merged[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& name : options.unset_env) merged.erase(name);
  for (const auto& [k, v] : options.env) merged[k] = v;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn call has
// returned. The closing null is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// `path` as the child sees it once it has changed to `dir` (none: the folder it inherits).
std::string seen_from(const std::optional<std::string>& dir, const std::string& path) {
  if (!dir || dir->empty() || path.starts_with('/')) return path;
  return (std::filesystem::path(*dir) / path).string();
}

// The program the child runs for `name`, as it will start it: a relative result is resolved in
// `working_dir`, where the child is by then, so it is looked for there.
std::optional<std::string> lookup_path(
    const std::string& name, const std::string& path_env,
    const std::optional<std::string>& working_dir = std::nullopt) {
  // A name with a slash is a path already and is never searched for in PATH.
  if (name.find('/') != std::string::npos) {
    if (::access(seen_from(working_dir, name).c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  size_t start = 0;
  // The comparison includes the end so that a trailing empty entry counts: "/bin:" has size 5, the
  // second round starts at 5, and its empty text becomes ".". An empty PATH gives one round for
  // "." in the same way.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    const std::string seen = seen_from(working_dir, candidate);
    struct stat st {};
    // The check for a regular file is needed because a folder that may be entered passes the X_OK
    // test as well.
    if (::stat(seen.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(seen.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct Spawned {
  pid_t pid = -1;
};

// The child gets each text as a C string, which ends at its first NUL byte: a command line,
// variable or folder checked whole would reach it cut short, so none may hold one.
std::optional<Error> nul_byte_refusal(const std::vector<std::string>& argv,
                                      const ProcessOptions& options) {
  auto refusal = [](std::string_view what) {
    return Error(std::string(what) + " contains a NUL byte", ErrorKind::kInvalidData);
  };
  auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  for (const std::string& arg : argv)
    if (holds_nul(arg)) return refusal("an argument of the command line");
  for (const auto& [name, value] : options.env)
    if (holds_nul(name) || holds_nul(value)) return refusal("an environment variable");
  if (options.working_dir && holds_nul(*options.working_dir))
    return refusal("the working directory");
  return std::nullopt;
}

// The three stream descriptors are only borrowed: the caller closes its own copies afterwards,
// whether the spawn worked or not. A failure in any step before posix_spawn starts nothing.
Result<Spawned> spawn_with(const std::vector<std::string>& argv, const ProcessOptions& options,
                           int in_fd, int out_fd, int err_fd, const std::vector<int>& close_fds) {
  if (argv.empty()) return make_error("Empty command line", ErrorKind::kInvalidData);
  if (auto refused = nul_byte_refusal(argv, options)) return std::unexpected(std::move(*refused));
  auto env_strings = build_env(options);
  std::string path_env = "/usr/local/bin:/usr/bin:/bin";
  // A PATH given for the child wins over this process's own, so the program is looked up with the
  // value the child will see.
  if (auto it = options.env.find("PATH"); it != options.env.end()) {
    path_env = it->second;
  } else if (const char* p = ::getenv("PATH")) {
    path_env = p;
  }
  auto exe = lookup_path(argv[0], path_env, options.working_dir);
  if (!exe) return make_error("Command not found: " + argv[0], ErrorKind::kNotFound);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added. dup2 leaves the copies at 0, 1
  // and 2 open across exec, while sources opened with O_CLOEXEC disappear there.
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  // This must follow the dup2 actions, because the sources of the streams are usually numbered 3
  // or higher and would otherwise be closed before they are copied.
  if (options.close_other_descriptors) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.working_dir)
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec and the signal mask is inherited. Without this reset,
  // a child of a process that ignores SIGPIPE or blocks SIGTERM would do the same.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Attributes take effect only when their flag is set, so each setter above and below needs its
  // flag here.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // argv is const and posix_spawn wants pointers to non-const char, so the pointers are made from
  // a copy.
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  auto c_env = c_strings(env_strings);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below uses `rc` and not errno.
  int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return make_error("Failed to start " + argv[0] + ": " + std::strerror(rc), ErrorKind::kIo);
  return Spawned{pid};
}

// O_CLOEXEC keeps the descriptor out of children that other threads start meanwhile.
int open_dev_null(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

Error dev_null_error(int error) {
  return Error(std::string("/dev/null: ") + std::strerror(error), ErrorKind::kIo);
}

}  // namespace

// There is no working folder here, so relative results are checked against this process's current
// folder.
std::optional<std::string> find_executable(const std::string& name) {
  const char* p = ::getenv("PATH");
  return lookup_path(name, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

// Unset, empty and not valid UTF-8 all give nothing, so a caller that gets a value has non-empty,
// valid text.
std::optional<std::string> environment_path(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || *value == '\0' || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

Result<pid_t> spawn_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                            bool inherit_stdio) {
  int null_in = inherit_stdio ? 0 : open_dev_null(O_RDONLY);
  int null_out = inherit_stdio ? 1 : open_dev_null(O_WRONLY);
  int null_err = inherit_stdio ? 2 : open_dev_null(O_WRONLY);
  // Saved at once, since the closes below may change errno before the message is made.
  const int open_error = errno;
  // With inherited streams the three numbers are this process's own 0, 1 and 2, which must stay
  // open.
  auto close_nulls = [&] {
    if (inherit_stdio) return;
    for (int fd : {null_in, null_out, null_err})
      if (fd >= 0) ::close(fd);
  };
  // A stream left unset would be this process's own in the child.
  if (null_in < 0 || null_out < 0 || null_err < 0) {
    close_nulls();
    return std::unexpected(dev_null_error(open_error));
  }
  auto spawned = spawn_with(argv, options, null_in, null_out, null_err, {});
  close_nulls();
  if (!spawned) return std::unexpected(spawned.error());
  return spawned->pid;
}

// On success the caller owns the pid and both reading ends. The writing ends are closed here when
// the pipes go out of scope, so the reader gets end of file once the child's side has closed them.
Result<PipedChild> spawn_piped_process(const std::vector<std::string>& argv,
                                       const ProcessOptions& options) {
  Pipe out_pipe, err_pipe;
  if (!out_pipe.open() || !err_pipe.open())
    return make_error(std::string("pipe failed: ") + std::strerror(errno), ErrorKind::kIo);
  int null_in = open_dev_null(O_RDONLY);
  if (null_in < 0) return std::unexpected(dev_null_error(errno));
  auto spawned = spawn_with(argv, options, null_in, out_pipe.fd[1], err_pipe.fd[1], {});
  ::close(null_in);
  if (!spawned) return std::unexpected(spawned.error());
  PipedChild child{spawned->pid, out_pipe.fd[0], err_pipe.fd[0]};
  // Takes the descriptors away from the pipes, whose destructors would otherwise close what the
  // caller has just been given.
  out_pipe.fd[0] = -1;
  err_pipe.fd[0] = -1;
  return child;
}

namespace {

// Waits for the child to end until `deadline`; true with `status` filled when it ended (its
// status is then collected, so the caller does not wait again), false when it still runs.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    // Asked before the deadline is looked at, so a child that has already ended is collected even
    // when no time is left.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      ended = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    // The process descriptor becomes readable when the child ends; without one (an old
    // kernel) the wait looks again every 10 ms.
    const int wait_ms = static_cast<int>(std::min<long long>(left, pidfd >= 0 ? 1000 : 10));
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

}  // namespace

// Captures output, feeds input and waits, all on the calling thread. A timeout is not an error
// result: the child is killed and the output read until then is returned with `timed_out` set. An
// error comes back only when the child could not be set up or started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options) {
  Pipe in_pipe, out_pipe, err_pipe;
  // The /dev/null ends the child gets in place of a pipe, closed on every way out of here.
  struct NullStreams {
    int fd[3] = {-1, -1, -1};
    ~NullStreams() { close_all(); }
    void close_all() {
      for (int& f : fd) {
        if (f >= 0) ::close(f);
        f = -1;
      }
    }
  } nulls;
  int child_in, child_out, child_err;
  if (options.stdin_data) {
    if (!in_pipe.open()) return make_error("pipe failed", ErrorKind::kIo);
    child_in = in_pipe.fd[0];
  } else {
    child_in = nulls.fd[0] = open_dev_null(O_RDONLY);
  }
  if (options.capture_stdout) {
    if (!out_pipe.open()) return make_error("pipe failed", ErrorKind::kIo);
    child_out = out_pipe.fd[1];
  } else {
    child_out = nulls.fd[1] = open_dev_null(O_WRONLY);
  }
  if (options.capture_stderr) {
    if (!err_pipe.open()) return make_error("pipe failed", ErrorKind::kIo);
    child_err = err_pipe.fd[1];
  } else {
    child_err = nulls.fd[2] = open_dev_null(O_WRONLY);
  }
  if (child_in < 0 || child_out < 0 || child_err < 0) return std::unexpected(dev_null_error(errno));
  auto spawned = spawn_with(argv, options, child_in, child_out, child_err, {});
  nulls.close_all();
  // The child has its own copies by now. If this process kept the writing ends, the reads below
  // would never meet end of file; if it kept the reading end of the input, a write after the
  // child's end would not fail.
  in_pipe.close_end(0);
  out_pipe.close_end(1);
  err_pipe.close_end(1);
  if (!spawned) return std::unexpected(spawned.error());

  ProcessOutput result;
  std::string_view pending_in = options.stdin_data ? std::string_view(*options.stdin_data) : "";
  // Non-blocking, because a blocking write of a large input could wait for a child that is itself
  // stuck writing output nobody is reading.
  if (options.stdin_data) {
    ::fcntl(in_pipe.fd[1], F_SETFL, O_NONBLOCK);
    // With nothing to send, closing is what tells the child that its input has ended.
    if (pending_in.empty()) in_pipe.close_end(1);
  }
  auto deadline = options.timeout
                      ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                      : std::nullopt;
  char buf[65536];
  // Runs until all three ends are closed. End of file on an output comes only when every process
  // holding its writing end has closed it, so a descendant that inherited it can keep the loop
  // going after the child has ended.
  while (out_pipe.fd[0] >= 0 || err_pipe.fd[0] >= 0 || in_pipe.fd[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    // Only open ends are put in the array, so positions shift: with the output closed, the error
    // stream is at 0 and the input at 1. An index of -1 marks a stream that is not polled this
    // round.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_pipe.fd[0] >= 0) {
      idx_out = n;
      fds[n++] = {out_pipe.fd[0], POLLIN, 0};
    }
    if (err_pipe.fd[0] >= 0) {
      idx_err = n;
      fds[n++] = {err_pipe.fd[0], POLLIN, 0};
    }
    if (in_pipe.fd[1] >= 0) {
      idx_in = n;
      fds[n++] = {in_pipe.fd[1], POLLOUT, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        result.timed_out = true;
        ::kill(spawned->pid, SIGKILL);
        break;
      }
      // The cap keeps the value within an int; a longer timeout just takes more rounds.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // One read per round, and only after poll reported the stream, so neither output can block the
    // loop or starve the other. A hang-up also leads to a read, which fetches what is left or
    // finds the end.
    auto drain = [&](int idx, Pipe& p, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(p.fd[0], buf, sizeof buf);
      if (got > 0) {
        // Past the limit the bytes are still read but dropped, so the child does not stall on a
        // full pipe. With a limit of 10, 8 bytes held and 5 just read, min(5, 10 - 8) keeps 2;
        // once 10 are held, it keeps 0.
        std::size_t keep = static_cast<size_t>(got);
        if (options.output_limit)
          keep =
              std::min(keep, *options.output_limit - std::min(*options.output_limit, into.size()));
        into.append(buf, keep);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        p.close_end(0);
    };
    drain(idx_out, out_pipe, result.out);
    drain(idx_err, err_pipe, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A child that ended without reading all of it leaves a broken pipe: the rest is dropped.
      ssize_t put = write_without_sigpipe(in_pipe.fd[1], pending_in.data(), pending_in.size());
      // A write may take only part of the text; the rest goes out in later rounds.
      if (put > 0) pending_in.remove_prefix(static_cast<size_t>(put));
      if (pending_in.empty() || (put < 0 && errno != EAGAIN && errno != EINTR))
        in_pipe.close_end(1);
    }
  }
  // The loop can be left with the input still open. A child that reads to the end of its input
  // would then never finish, and the wait below would not return.
  in_pipe.close_end(1);
  int status = 0;
  bool collected = false;
  // The pipes being closed does not mean that the child has ended, so the rest of the time limit
  // applies to this wait as well. Without a timeout the blocking wait below does the whole job.
  if (deadline && !result.timed_out) {
    collected = wait_until(spawned->pid, *deadline, status);
    if (!collected) {
      // Its outputs closed (or none were read), but the child runs on past its limit.
      result.timed_out = true;
      ::kill(spawned->pid, SIGKILL);
    }
  }
  // Once collected, the pid may already belong to another child of this process.
  while (!collected && ::waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal end fills the exit code and a death by signal fills the signal number, so a child
  // killed at its limit normally shows SIGKILL's number here.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Returns at once; a detached thread waits for this one pid, so the child does not stay a zombie.
// Nobody else may wait for the same pid, as only one waiter gets the status.
void reap_when_ended(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

namespace {

constexpr std::size_t kMaxEndHooks = 16;

// Never destroyed: the hooks are read while the process ends, whatever has gone by then.
struct EndHooks {
  // Guards both the array and the count. Entries below the count are never changed again, which
  // lets the ending code call them without the lock.
  std::mutex mutex;
  std::array<void (*)(), kMaxEndHooks> hooks{};
  std::size_t count = 0;
};
EndHooks& end_hooks() {
  static auto* hooks = new EndHooks;
  return *hooks;
}

}  // namespace

// Hooks cannot be taken back, so what they use must live until the process ends. With all 16
// places taken the answer is false and the hook will not run.
bool at_process_end(void (*hook)()) {
  EndHooks& registry = end_hooks();
  std::lock_guard lock(registry.mutex);
  if (registry.count == kMaxEndHooks) return false;
  registry.hooks[registry.count++] = hook;
  return true;
}

void end_process_now(int status) {
  static std::atomic<bool> ending{false};
  // Only the first caller gets past this point. A later one sleeps for good, so it neither runs
  // the hooks twice nor returns to a caller that does not expect it; for the same reason a hook
  // must not call this function.
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  EndHooks& registry = end_hooks();
  std::size_t count = 0;
  {
    // The lock is held only to read the count, so a hook that registers another one does not
    // deadlock. The hook added that late is not run. Three hooks run as 2, 1, 0, the newest first.
    std::lock_guard lock(registry.mutex);
    count = registry.count;
  }
  while (count > 0) registry.hooks[--count]();
  // _Exit skips static destructors and atexit handlers and need not write out buffered output, so
  // the streams are flushed by hand, after the hooks, which may have printed something.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace base

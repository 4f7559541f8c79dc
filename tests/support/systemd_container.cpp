/*
 * Boots a systemd container under systemd-nspawn, runs commands inside it and clears it away
 * again. The path is boot(), which forks systemd-nspawn and a guard process, finds the container's
 * init and waits for its systemd; then run(), which enters the namespaces of that init (`leader_`)
 * and carries all later steps: accounts, seats, units, sessions. What systemd and logind do on
 * their own time is polled for, up to a limit. stop() undoes it in order: container first, then
 * guard, cgroups and log. BootedContainerTest puts one such box around a test case.
 */
#include "tests/support/systemd_container.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef PELVANTOR_TEST_ROOT
#define PELVANTOR_TEST_ROOT ""
#endif

namespace test_support {
namespace {

using namespace std::chrono_literals;
// How long logind and systemd in the box may take to act on a request (a seat, a unit's main
// process, a login session): a box that boots beside many others is slow by tens of seconds.
constexpr auto kSettleLimit = 60s;

// run() starts commands from an empty environment, so nothing of this machine's PATH reaches them;
// this value stands in for it.
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Reads to the end of the stream rather than by file size, since files in /proc report a size of
// 0. A file that cannot be opened gives an empty string, which callers take as "not there yet".
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the end of a long log, where the reason for a failure usually stands: of 5000 bytes with
// the default limit, the first 1000 are dropped.
std::string tail(const std::string& text, std::size_t bytes = 4000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

base::Error failure(const std::string& what) { return base::Error(what); }

// The folder that holds the test program's build (bound into the container at its own path).
std::filesystem::path build_folder() {
  // The variable is taken as it is, without a look for CMakeCache.txt. Otherwise the search climbs
  // from the program's own folder: for /b/tests/t it looks in /b/tests, then in /b, and stops
  // before the root. An empty result makes unavailable_reason() report it.
  if (const char* dir = std::getenv("PELVANTOR_BINARY_DIR"); dir && *dir) return dir;
  std::error_code ec;
  for (auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir;
  }
  return {};
}

// Whether `pid`, a child of ours, has ended (it is reaped then).
bool ended(pid_t pid) {
  // waitpid gives 0 while the child still runs. ECHILD means it was reaped by an earlier call, so
  // asking again about an ended child still answers true.
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  return done == pid || (done < 0 && errno == ECHILD);
}

ContainerRunOptions timeout(std::chrono::milliseconds limit) {
  ContainerRunOptions options;
  options.timeout = limit;
  return options;
}

ContainerRunOptions input(std::string text) {
  ContainerRunOptions options;
  options.stdin_data = std::move(text);
  return options;
}

// Polls every 50 ms and looks at the child before the clock, so even a limit of 0 asks once. True
// also means that the child is reaped and its pid may be given to another process.
bool wait_ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A process that kills the container when this one ends without stopping it (a crash, a test
// runner's time-out), and removes its log and its cgroups: the container's init outlives
// systemd-nspawn. It learns the init's pid as "<pid>\n" through the pipe whose writing end
// `*pipe_end` gets, and leaves it alone on "q".
pid_t start_guard(pid_t nspawn, const std::filesystem::path& log,
                  const std::vector<std::filesystem::path>& cgroups, int* pipe_end) {
  // Its last step, removing the container's cgroups once they are empty, is a shell's: made
  // here, since the guard may only exec once forked.
  std::vector<std::string> words{
      "/bin/sh", "-c",
      "for try in 1 2 3 4 5 6 7 8 9 10; do find \"$@\" -depth -type d -exec rmdir {} + "
      "2>/dev/null; left=; for d; do [ -e \"$d\" ] && left=1; done; [ -z \"$left\" ] && exit 0; "
      "sleep 0.5; done",
      "sh"};
  // The cgroups follow the "sh" that becomes the script's $0, so the script sees them as "$@".
  for (const auto& cgroup : cgroups) words.push_back(cgroup.string());
  // execv wants a null-terminated array of pointers. They point into the strings of `words`, so
  // `words` must not change from here on. Both are built before the fork because allocating memory
  // in the child of a threaded process could deadlock.
  std::vector<char*> clean;
  for (std::string& word : words) clean.push_back(word.data());
  clean.push_back(nullptr);
  int fds[2];
  // On failure `*pipe_end` stays untouched, so boot() goes on with no guard and a pipe of -1.
  // O_CLOEXEC keeps programs that this process starts later from holding the writing end, which
  // would hide the end of this process from the guard.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t guard = ::fork();
  if (guard == 0) {
    // Only calls that are safe after a fork of a threaded process; nothing of the test's kept
    // open (a runner waits for the end of the test's output).
    ::dup2(fds[0], 3);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(4, ~0u, 0);
    // Out of the test's process group, which a runner's time-out may kill whole.
    ::setsid();
    // Builds the pid digit by digit: "417\n" gives 4, 41, 417, and the newline is passed over. It
    // stays 0 when this process ends before it has found the init.
    pid_t leader = 0;
    char byte = 0;
    // The read gives 0 once the last writing end is closed, which the kernel does however the test
    // process ends. That is the signal to clean up; a "q" before it means that stop() has done the
    // work.
    while (::read(3, &byte, 1) == 1) {
      if (byte == 'q') ::_exit(0);
      if (byte >= '0' && byte <= '9') leader = leader * 10 + (byte - '0');
    }
    // Tested because kill with pid 0 would signal the guard's own process group.
    if (leader > 0) ::kill(leader, SIGKILL);
    // Leaves systemd-nspawn two seconds to finish by itself after its init is gone, before it is
    // killed too.
    const struct timespec pause = {2, 0};
    ::nanosleep(&pause, nullptr);
    ::kill(nspawn, SIGKILL);
    ::unlink(log.c_str());
    // The four fixed words and the closing null make 5, so a larger size means that there is at
    // least one cgroup to remove.
    if (clean.size() > 5) ::execv(clean[0], clean.data());
    ::_exit(0);
  }
  ::close(fds[0]);
  if (guard < 0) {
    ::close(fds[1]);
    return -1;
  }
  *pipe_end = fds[1];
  return guard;
}

// A cgroup of its own, named `name`, below this process's cgroup in each hierarchy systemd keeps
// its units in (the unified one and, on a hybrid machine, name=systemd); none where that fails.
std::vector<std::filesystem::path> own_cgroups(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path root = "/sys/fs/cgroup";
  // cgroup.controllers lies at the top of a unified hierarchy. Where it is missing from
  // /sys/fs/cgroup, the machine is hybrid and the unified tree is mounted one level down.
  const std::filesystem::path unified =
      std::filesystem::exists(root / "cgroup.controllers", ec) ? root : root / "unified";
  std::vector<std::filesystem::path> made;
  std::istringstream lines(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    std::filesystem::path base;
    if (line.starts_with("0::"))
      base = unified;
    else if (line.find(":name=systemd:") != std::string::npos)
      base = root / "systemd";
    else
      continue;
    // For "0::/a.slice/b.scope" this is "/a.slice/b.scope". relative_path() then drops the leading
    // slash; without that, the / operator would throw `base` away and yield the absolute path
    // alone.
    const std::string own = line.substr(line.rfind(':') + 1);
    const auto cgroup = base / std::filesystem::path(own).relative_path() / name;
    // The first test finds out whether the hierarchy is mounted at `base`. create_directory is
    // false for a folder that already exists, so the list holds just the cgroups made here, and
    // stop() removes no one else's.
    if (std::filesystem::exists(base / "cgroup.procs", ec) &&
        std::filesystem::create_directory(cgroup, ec))
      made.push_back(cgroup);
  }
  return made;
}

// Removes a cgroup that is no longer used, with what the container's systemd left below it.
void remove_cgroup(const std::filesystem::path& cgroup) {
  std::error_code ec;
  // The paths are collected before anything is removed, so the walk does not lose the folders it
  // stands in. rmdir is the tool for this: the files inside a cgroup cannot be unlinked and vanish
  // with their folder. If a folder disappears during the walk, the walk ends early and the next
  // try of stop() takes the rest.
  std::vector<std::filesystem::path> below;
  for (auto it = std::filesystem::recursive_directory_iterator(cgroup, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) below.push_back(it->path());
  }
  // Deepest first: a cgroup goes only once it has no children.
  for (auto it = below.rbegin(); it != below.rend(); ++it) ::rmdir(it->c_str());
  ::rmdir(cgroup.c_str());
}

}  // namespace

std::filesystem::path SystemdContainer::tree() {
  if (const char* root = std::getenv("PELVANTOR_TEST_ROOT"); root && *root) return root;
  return PELVANTOR_TEST_ROOT;
}

std::optional<std::string> SystemdContainer::unavailable_reason() {
  if (::geteuid() != 0) return "booting a container needs root";
  for (const char* tool : {"systemd-nspawn", "nsenter"}) {
    if (!base::find_executable(tool))
      return std::string(tool) + " is missing (scripts/install-deps installs it)";
  }
  std::error_code ec;
  if (tree().empty() || !std::filesystem::exists(tree() / "usr/lib/systemd/systemd", ec))
    return "no test tree at " + tree().string() + " (scripts/make-test-root makes it)";
  if (build_folder().empty()) return "the build folder of this test program is not known";
  return std::nullopt;
}

base::Result<SystemdContainer> SystemdContainer::boot() {
  if (auto reason = unavailable_reason()) return std::unexpected(failure(*reason));
  // The pid tells test processes apart and the counter tells boots within one process apart, as in
  // "pelvantor-test-4321-0". The name must be unique because the log, the machine and the cgroups
  // all bear it.
  static std::atomic<int> boots{0};
  const std::string machine =
      "pelvantor-test-" + std::to_string(::getpid()) + "-" + std::to_string(boots++);
  // From here the box owns what is started: an early return destroys it, and stop() then ends the
  // processes and removes the cgroups and the log made so far.
  SystemdContainer box;
  box.log_ = std::filesystem::temp_directory_path() / (machine + ".log");
  // Dereferenced below without a test, since unavailable_reason() has just found this tool.
  const auto nspawn = base::find_executable("systemd-nspawn");
  // --register=no and --keep-unit keep systemd-nspawn from asking for a scope of its own, so the
  // container stays in the cgroups that the child joins below. --console=pipe sends the boot
  // messages to the standard output, which is the log.
  const std::vector<std::string> argv{*nspawn,
                                      "--boot",
                                      "--register=no",
                                      "--keep-unit",
                                      "--console=pipe",
                                      "--private-network",
                                      "--volatile=overlay",
                                      "--machine=" + machine,
                                      "-D",
                                      tree().string(),
                                      "--bind-ro=" + build_folder().string()};
  // The pointers lead into `argv`, which must live until the exec. They are made before the fork
  // so that the child allocates nothing.
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  const int log = ::open(box.log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return std::unexpected(failure("cannot write " + box.log_.string()));
  // The container's init keeps its units in the cgroup systemd-nspawn starts in; without a
  // systemd on this machine that is the same one for every container, where two containers'
  // units of one name (user-1000.slice, ...) would take each other's cgroups away.
  box.cgroups_ = own_cgroups(machine);
  // Opened before the fork, so the child has only to write. A cgroup that cannot be opened is
  // passed over, and the container then stays in this process's cgroup of that hierarchy.
  std::vector<int> joins;
  for (const auto& cgroup : box.cgroups_) {
    const int fd = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) joins.push_back(fd);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Must come before the exec: children are born in their parent's cgroup, so whatever
    // systemd-nspawn starts is in the new one from the beginning.
    for (int fd : joins) (void)!::write(fd, "0", 1);  // 0: the writer itself
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  for (int fd : joins) ::close(fd);
  if (pid < 0) return std::unexpected(failure("fork failed"));
  // Set once the fork is known to have worked. A pid of -1 means "nothing to stop", and must never
  // reach kill, where -1 stands for every process this one may signal.
  box.nspawn_ = pid;
  box.guard_ = start_guard(pid, box.log_, box.cgroups_, &box.guard_pipe_);

  // The container's init is systemd-nspawn's child, once it has become systemd.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (box.leader_ < 0) {
    if (ended(pid)) {
      // ended() has reaped the child, so its pid may soon belong to another process; stop() must
      // not wait for it or signal it.
      box.nspawn_ = -1;
      return std::unexpected(
          failure("systemd-nspawn ended while booting:\n" + tail(read_file(box.log_))));
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(
          failure("no container init after 60 s:\n" + tail(read_file(box.log_))));
    std::istringstream children(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child = -1;
    // The text of comm ends in a newline, and the exact comparison refuses longer names such as
    // "systemd-nspawn". An empty children file or a child that has just gone leads to another try.
    if (children >> child && read_file("/proc/" + std::to_string(child) + "/comm") == "systemd\n") {
      box.leader_ = child;
      // Until this is written, the guard could kill systemd-nspawn but not the init, whose pid it
      // has no other way to learn.
      const std::string told = std::to_string(child) + "\n";
      if (box.guard_pipe_ >= 0) (void)!::write(box.guard_pipe_, told.data(), told.size());
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  // Until the system bus answers, systemctl cannot wait; the first tries may fail.
  std::string state;
  // The printed state decides, not the exit code: "degraded" (some unit failed) comes with a
  // failing code, yet the system is up and can serve the tests. A try that cannot run leaves the
  // last state for the error text. The time limit, two minutes from the start of the wait for the
  // init, is looked at between tries.
  while (true) {
    auto running = box.run({"systemctl", "is-system-running", "--wait"}, timeout(120s));
    if (running) state = running->out;
    if (state.starts_with("running") || state.starts_with("degraded")) break;
    if (std::chrono::steady_clock::now() > deadline + 60s || ended(pid))
      return std::unexpected(failure("the container's system is not running (" + state + "):\n" +
                                     tail(read_file(box.log_))));
    std::this_thread::sleep_for(200ms);
  }
  return box;
}

// Takes over the processes and the pipe and leaves -1 behind, so the destructor of `other` ends
// nothing that now belongs to this box. The counters come along because the next unit and seat
// names must not repeat those already in the container.
SystemdContainer::SystemdContainer(SystemdContainer&& other) noexcept
    : nspawn_(std::exchange(other.nspawn_, -1)),
      leader_(std::exchange(other.leader_, -1)),
      guard_(std::exchange(other.guard_, -1)),
      guard_pipe_(std::exchange(other.guard_pipe_, -1)),
      log_(std::move(other.log_)),
      cgroups_(std::move(other.cgroups_)),
      units_(other.units_),
      seats_(other.seats_) {}

SystemdContainer& SystemdContainer::operator=(SystemdContainer&& other) noexcept {
  if (this != &other) {
    // Ends the container this box has held so far, before its pids are overwritten and can no
    // longer be reached. The test for self-assignment above keeps a box from stopping itself here.
    stop();
    nspawn_ = std::exchange(other.nspawn_, -1);
    leader_ = std::exchange(other.leader_, -1);
    guard_ = std::exchange(other.guard_, -1);
    guard_pipe_ = std::exchange(other.guard_pipe_, -1);
    log_ = std::move(other.log_);
    cgroups_ = std::move(other.cgroups_);
    // A list left in `other` would have its destructor remove the cgroups of the running
    // container.
    other.cgroups_.clear();
    units_ = other.units_;
    seats_ = other.seats_;
  }
  return *this;
}

SystemdContainer::~SystemdContainer() { stop(); }

// Goes from gentle to hard: power off from inside, up to 30 s to end, SIGKILL to the init, 10 s
// more, then SIGKILL to systemd-nspawn. A box without a known init skips to the wait for
// systemd-nspawn. The guard is dismissed after that, so it still covers a crash during the
// shutdown. A second call finds the pids and the pipe at -1 and the cgroup list empty.
void SystemdContainer::stop() {
  if (nspawn_ >= 0) {
    if (leader_ > 0) {
      (void)run({"systemctl", "poweroff", "--no-block"}, timeout(10s));
      // Killing the init of a process id namespace ends every process in it.
      if (!wait_ended(nspawn_, 30s)) ::kill(leader_, SIGKILL);
    }
    if (!wait_ended(nspawn_, 10s)) {
      ::kill(nspawn_, SIGKILL);
      wait_ended(nspawn_, 10s);
    }
  }
  nspawn_ = leader_ = -1;
  // Both are reaped: their pids are nobody's to kill now.
  if (guard_pipe_ >= 0) {
    (void)!::write(guard_pipe_, "q", 1);
    ::close(guard_pipe_);
    guard_pipe_ = -1;
  }
  // Reaps the guard so that it does not stay a zombie. This wait has no limit; it returns because
  // the "q" written above makes the guard exit.
  if (guard_ > 0) ::waitpid(guard_, nullptr, 0);
  guard_ = -1;
  // The container's last processes may still be leaving their cgroups.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // One limit of 10 s is shared by all the cgroups. Removing one fails while a process is still in
  // it, hence the repeated tries.
  for (const auto& cgroup : cgroups_) {
    std::error_code ec;
    while (std::filesystem::exists(cgroup, ec) && std::chrono::steady_clock::now() < deadline) {
      remove_cgroup(cgroup);
      if (std::filesystem::exists(cgroup, ec)) std::this_thread::sleep_for(50ms);
    }
  }
  cgroups_.clear();
  std::error_code ec;
  if (!log_.empty()) std::filesystem::remove(log_, ec);
}

base::Result<base::ProcessOutput> SystemdContainer::run(const std::vector<std::string>& argv,
                                                        const RunOptions& options) {
  // `leader_` must be known, so boot() makes its first call here after finding the init. The words
  // nest from the outside in: nsenter, env, perhaps runuser, then the command. env stands before
  // runuser, so the variables are set while still root.
  std::vector<std::string> full{"nsenter", "-t", std::to_string(leader_), "-a", "env", "-i", "--"};
  full.push_back(std::string("PATH=") + kPath);
  full.push_back("LANG=C.UTF-8");
  // These come after PATH and LANG, and env applies its assignments in order, so an entry named
  // PATH or LANG replaces the default.
  for (const auto& [name, value] : options.env) full.push_back(name + "=" + value);
  if (!options.user.empty()) full.insert(full.end(), {"runuser", "-u", options.user, "--"});
  full.insert(full.end(), argv.begin(), argv.end());
  base::ProcessOptions process;
  process.stdin_data = options.stdin_data;
  process.timeout = options.timeout;
  return base::run_process(full, process);
}

base::Result<base::ProcessOutput> SystemdContainer::run_self(const std::vector<std::string>& args,
                                                             const RunOptions& options) {
  std::error_code ec;
  // The program's path on this machine also holds inside because the build folder is bound at the
  // same place; a program outside that folder would not be found there.
  std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe", ec).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions inner = options;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // run() clears the environment, so the sanitizer settings have to be handed on by name.
    // try_emplace leaves a value that the caller has chosen.
    if (const char* value = std::getenv(name)) inner.env.try_emplace(name, value);
  }
  return run(argv, inner);
}

namespace {

// Folds two failures into one: the command could not be run, or it ended without success. The
// second carries the exit code and both outputs, since tools differ in where they explain
// themselves.
base::Result<void> checked(const base::Result<base::ProcessOutput>& done, const std::string& what) {
  if (!done) return std::unexpected(done.error());
  if (!done->success())
    return std::unexpected(failure(what + " failed (" + std::to_string(done->exit_code) +
                                   "): " + done->err + done->out));
  return {};
}

// The logind session of a /proc/<pid>/cgroup text: the NAME of ".../session-NAME.scope".
std::optional<std::string> session_of_cgroup(const std::string& cgroup) {
  // The prefix is 9 characters long. For "/session-c1.scope", `at` is 0, `start` is 9 and `end` is
  // 11, which gives "c1". A process still in its service's cgroup has no such part, so the result
  // is empty and start_session() asks again.
  const std::size_t at = cgroup.find("/session-");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + 9, end = cgroup.find(".scope", start);
  if (end == std::string::npos || end == start) return std::nullopt;
  return cgroup.substr(start, end - start);
}

}  // namespace

// Stops at the first step that fails and leaves the earlier ones in place, so an account may exist
// after an error.
base::Result<void> SystemdContainer::add_user(const std::string& name, const std::string& password,
                                              const std::string& sudoers_line) {
  if (auto made = checked(run({"useradd", "--create-home", "--shell", "/bin/bash", name}),
                          "useradd " + name);
      !made)
    return made;
  // The password goes through standard input, which keeps it out of the process list and out of
  // the error text. chpasswd reads one "name:password" pair per line, so neither part may hold a
  // newline.
  if (auto set =
          checked(run({"chpasswd"}, input(name + ":" + password + "\n")), "chpasswd " + name);
      !set)
    return set;
  if (sudoers_line.empty()) return {};
  // sudo passes over files in this folder whose names hold a dot, so a user who needs a sudoers
  // line must have a name without one.
  const std::string file = "/etc/sudoers.d/" + name;
  if (auto written = checked(run({"tee", file}, input(sudoers_line + "\n")), "tee " + file);
      !written)
    return written;
  return checked(run({"chmod", "0440", file}), "chmod " + file);
}

base::Result<void> SystemdContainer::add_seat(const std::string& seat) {
  // ttyN is character device 4:N; tty1 up serve as masters (tty0 is the current console).
  const std::string device = "c4:" + std::to_string(++seats_);
  // The format of udev's own database: E is a property, G a tag, Q a tag that is current. ID_SEAT
  // assigns the device to the seat, and master-of-seat lets logind create the seat for it. The
  // empty files under tags/ serve the lookup of devices by tag, so both must be there before
  // logind restarts.
  const std::string entry =
      "I:1\nE:ID_SEAT=" + seat + "\nG:seat\nG:master-of-seat\nQ:seat\nQ:master-of-seat\nV:1\n";
  if (auto made = checked(run({"mkdir", "-p", "/run/udev/data", "/run/udev/tags/seat",
                               "/run/udev/tags/master-of-seat"}),
                          "mkdir /run/udev");
      !made)
    return made;
  if (auto written =
          checked(run({"tee", "/run/udev/data/" + device}, input(entry)), "tee " + device);
      !written)
    return written;
  if (auto tagged = checked(run({"touch", "/run/udev/tags/seat/" + device,
                                 "/run/udev/tags/master-of-seat/" + device}),
                            "touch " + device);
      !tagged)
    return tagged;
  if (auto restarted = checked(run({"systemctl", "restart", "systemd-logind"}), "restart logind");
      !restarted)
    return restarted;
  // logind needs a moment after its restart, and a loginctl that fails meanwhile counts as "not
  // yet". Whole words are compared, so "seat10" does not pass for "seat1".
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto seats = run({"loginctl", "--no-legend", "list-seats"});
    std::istringstream listed(seats ? seats->out : "");
    for (std::string word; listed >> word;) {
      if (word == seat) return {};
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::unexpected(failure("logind did not make " + seat));
}

base::Result<std::string> SystemdContainer::transient_unit(
    const std::string& user, const std::vector<std::string>& properties, const std::string& argv0,
    const std::vector<std::string>& argv) {
  // Counted up before use, so two units of one container never share a name, even when a start
  // failed.
  const std::string unit = "pelvantor-test-" + std::to_string(++units_) + ".service";
  std::vector<std::string> command{"systemd-run", "--quiet", "--unit=" + unit, "--uid=" + user};
  command.insert(command.end(), properties.begin(), properties.end());
  command.push_back("--");
  // With argv0 "foo" and argv {"sleep", "infinity"}, bash gets foo as $0 and the rest as "$@", and
  // becomes a sleep that calls itself foo. Since exec keeps the pid, main_pid() still finds the
  // program itself and not a shell around it.
  if (!argv0.empty()) {
    // exec -a gives the process the chosen argv[0]; the words stay positional parameters.
    command.insert(command.end(), {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", argv0});
  }
  command.insert(command.end(), argv.begin(), argv.end());
  if (auto started = checked(run(command), "systemd-run " + unit); !started)
    return std::unexpected(started.error());
  return unit;
}

// systemd shows 0 as long as a unit has no main process, and text that is no number also becomes 0
// here. A process that ends before it is seen looks the same as one not yet started, so the
// command has to keep running. The error carries the unit's status and the last 30 journal lines.
base::Result<pid_t> SystemdContainer::main_pid(const std::string& unit) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto shown = run({"systemctl", "show", "--property=MainPID", "--value", unit});
    if (!shown) return std::unexpected(shown.error());
    const pid_t pid = std::atoi(shown->out.c_str());
    if (pid > 0) return pid;
    std::this_thread::sleep_for(100ms);
  }
  auto status = run({"systemctl", "status", "--no-pager", "--full", unit});
  auto journal = run({"journalctl", "--no-pager", "-n", "30"});
  return std::unexpected(failure(unit + " has no main process:\n" + (status ? status->out : "") +
                                 (journal ? journal->out : "")));
}

// Three waits build on each other: the unit starts, its main process appears, and that process
// turns up in a session's scope. The session id is read from the cgroup path of the process, so it
// belongs to this very process even when the user has other sessions.
base::Result<SystemdContainer::Session> SystemdContainer::start_session(
    const SessionOptions& options) {
  // PAMName makes systemd run the login PAM stack for the service, where pam_systemd asks logind
  // for a session. It takes type, class and seat from these variables, so they have to be set on
  // the unit.
  std::vector<std::string> properties{"--property=PAMName=login",
                                      "--setenv=XDG_SESSION_TYPE=" + options.type,
                                      "--setenv=XDG_SESSION_CLASS=" + options.session_class};
  if (!options.seat.empty()) properties.push_back("--setenv=XDG_SEAT=" + options.seat);
  for (const auto& [name, value] : options.env)
    properties.push_back("--setenv=" + name + "=" + value);
  auto unit = transient_unit(options.user, properties, options.argv0, options.argv);
  if (!unit) return std::unexpected(unit.error());
  auto pid = main_pid(*unit);
  if (!pid) return std::unexpected(pid.error());
  // pam_systemd moves the process into its session's scope once logind has made the session.
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  std::string cgroup;
  while (std::chrono::steady_clock::now() < deadline) {
    // Read inside the container, because the pid counts in its process id space and would name
    // some other process out here.
    auto read = run({"cat", "/proc/" + std::to_string(*pid) + "/cgroup"});
    if (read) cgroup = read->out;
    if (auto id = session_of_cgroup(cgroup)) return Session{*id, *unit, *pid};
    std::this_thread::sleep_for(100ms);
  }
  return std::unexpected(failure(*unit + " got no login session: " + cgroup));
}

// Without PAMName no PAM stack runs, so logind makes no session and the process stays in the
// cgroup of its service.
base::Result<pid_t> SystemdContainer::start_process(const std::string& user,
                                                    const std::string& argv0,
                                                    const std::vector<std::string>& argv,
                                                    const std::map<std::string, std::string>& env) {
  std::vector<std::string> properties;
  for (const auto& [name, value] : env) properties.push_back("--setenv=" + name + "=" + value);
  auto unit = transient_unit(user, properties, argv0, argv);
  if (!unit) return std::unexpected(unit.error());
  return main_pid(*unit);
}

// A skip or a failed assertion here leaves `box_` empty, and googletest then does not run the test
// body, so test bodies may use `box_` unchecked. A derived SetUp() that calls this one has to
// check for both before it touches `box_`.
void BootedContainerTest::SetUp() {
  if (auto reason = SystemdContainer::unavailable_reason())
    GTEST_SKIP() << "test container unavailable: " << *reason;
  auto booted = SystemdContainer::boot();
  ASSERT_TRUE(booted) << booted.error().message();
  box_.emplace(std::move(*booted));
}

std::map<std::string, std::string> BootedContainerTest::probe_answers(
    const std::string& name, std::map<std::string, std::string> env, std::chrono::seconds timeout,
    std::string_view prefix, const std::string& user) {
  // Replaces an entry of this name in the caller's `env`.
  env["PELVANTOR_CONTAINER_PROBE"] = name;
  SystemdContainer::RunOptions options;
  options.user = user;
  options.env = std::move(env);
  options.timeout = timeout;
  auto done = box_->run_self({}, options);
  std::map<std::string, std::string> answers;
  if (!done) {
    ADD_FAILURE() << done.error().message();
    return answers;
  }
  // Not fatal: the answers printed before a probe failed are still returned.
  EXPECT_EQ(done->exit_code, 0) << done->out << done->err;
  std::istringstream lines(done->out);
  for (std::string line; std::getline(lines, line);) {
    // With prefix "P:" the line "P:path=a=b" gives "path" the value "a=b", since the first "="
    // divides. Lines without the prefix or without "=" are dropped, and a repeated name keeps its
    // last value. With an empty prefix, any other output line that holds "=" counts as an answer
    // too.
    if (!line.starts_with(prefix)) continue;
    line.erase(0, prefix.size());
    if (auto eq = line.find('='); eq != std::string::npos)
      answers[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return answers;
}

// A command that runs but exits with an error does not fail the test; its output is returned all
// the same. Use succeeds() where the exit code matters.
std::string BootedContainerTest::in_box(const std::vector<std::string>& argv) {
  auto done = box_->run(argv);
  EXPECT_TRUE(done) << done.error().message();
  return done ? done->out : std::string();
}

bool BootedContainerTest::succeeds(const std::vector<std::string>& argv) {
  auto done = box_->run(argv);
  return done && done->success();
}

// tee takes the text from standard input, so no shell quoting applies, and it replaces what the
// file held. The assertion is fatal but returns from this function alone; the calling test goes
// on.
void BootedContainerTest::write_in_box(const std::string& path, const std::string& text) {
  SystemdContainer::RunOptions input;
  input.stdin_data = text;
  auto done = box_->run({"tee", path}, input);
  ASSERT_TRUE(done && done->success()) << (done ? done->err : done.error().message());
}

}  // namespace test_support

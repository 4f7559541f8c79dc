#pragma once

// A real systemd (logind, the system bus, polkit, sudo) booted with systemd-nspawn in the Debian
// tree that scripts/make-test-root makes, for tests of what the program asks of the login
// manager and of sudo. The container has loopback only; its root is a throw-away overlay over
// the tree, and the build folder is bound read-only at its own path, so that a test program can
// run itself inside (run_self). Each container keeps its units in cgroups of its own, so that
// several tests may boot containers at once; a guard process ends the container (and removes
// the cgroups) when the test process dies without stopping it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/process.h"
#include "libs/base/result.h"

namespace test_support {

struct ContainerRunOptions {
  // Empty: the command runs as root; else as this user (runuser), with the environment below.
  std::string user;
  // The whole environment of the command beside PATH and LANG.
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_data;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct ContainerSessionOptions {
  std::string user;
  std::string type = "x11";            // XDG_SESSION_TYPE: x11, wayland, tty, ...
  std::string session_class = "user";  // XDG_SESSION_CLASS: user, greeter
  std::string seat = "seat0";          // empty: no XDG_SEAT
  // The session's process (its argv[0] may be chosen with argv0); sleeps by default.
  std::vector<std::string> argv{"sleep", "infinity"};
  std::string argv0;
  std::map<std::string, std::string> env;
};
struct ContainerSession {
  std::string id;  // logind's session id
  std::string unit;
  pid_t pid = -1;  // the session's process, in the container's process id space
};

class SystemdContainer {
 public:
  // The tree the fixture boots: $PELVANTOR_TEST_ROOT, else the cache path of the current
  // package list.
  static std::filesystem::path tree();
  // Why no container can be booted here (not root, no systemd-nspawn or nsenter, no tree), or
  // nothing when one can.
  static std::optional<std::string> unavailable_reason();

  // Boots and waits until systemd reports the system running; failures carry the boot log.
  static base::Result<SystemdContainer> boot();

  SystemdContainer(SystemdContainer&& other) noexcept;
  SystemdContainer& operator=(SystemdContainer&& other) noexcept;
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;
  ~SystemdContainer();

  // The container's init, as this (the host's) process id space sees it.
  pid_t leader() const { return leader_; }

  using RunOptions = ContainerRunOptions;
  // Runs `argv` inside every namespace of the container (nsenter -a) as root or the options'
  // user, with a clean environment, and captures its output. Fails only when nsenter cannot be
  // started.
  base::Result<base::ProcessOutput> run(const std::vector<std::string>& argv,
                                        const RunOptions& options = {});
  // This test program inside the container, with `env` (e.g. a variable that makes it run one
  // probe and exit).
  base::Result<base::ProcessOutput> run_self(const std::vector<std::string>& args,
                                             const RunOptions& options = {});

  // An account with a home, a login shell, the password and, when given, one sudoers line (as
  // /etc/sudoers.d/<name>). Fails with the command's error output.
  base::Result<void> add_user(const std::string& name, const std::string& password,
                              const std::string& sudoers_line = "");

  using SessionOptions = ContainerSessionOptions;
  using Session = ContainerSession;
  // A further seat of logind (e.g. "seat1") with a virtual terminal device as its master: the
  // container has no udev, so the device's udev database entry is written by hand and logind,
  // which reads seats at its start, is restarted (sessions opened before are gone).
  base::Result<void> add_seat(const std::string& seat);

  // A logind session opened through PAM by a transient service of the user
  // (systemd-run -p PAMName=login ...), once logind lists it.
  base::Result<Session> start_session(const SessionOptions& options);

  // A process of `user` whose argv[0] is `argv0` (exec -a) with `env`, outside any session;
  // returns its id in the container's process id space.
  base::Result<pid_t> start_process(const std::string& user, const std::string& argv0,
                                    const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env = {});

  // Powers the container off, then kills what is left; the destructor does it too.
  void stop();

 private:
  SystemdContainer() = default;
  base::Result<std::string> transient_unit(const std::string& user,
                                           const std::vector<std::string>& properties,
                                           const std::string& argv0,
                                           const std::vector<std::string>& argv);
  base::Result<pid_t> main_pid(const std::string& unit);

  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
  pid_t guard_ = -1;
  int guard_pipe_ = -1;
  std::filesystem::path log_;
  std::vector<std::filesystem::path> cgroups_;
  int units_ = 0;
  int seats_ = 0;
};

// A test that boots a container of its own before each case; skipped, with the reason, where
// none can boot here.
class BootedContainerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs this test program inside as the probe `name` (the variable PELVANTOR_CONTAINER_PROBE,
  // beside `env`), as root or `user`, and returns the NAME=value lines it printed that begin
  // with `prefix` (dropped).
  std::map<std::string, std::string> probe_answers(const std::string& name,
                                                   std::map<std::string, std::string> env,
                                                   std::chrono::seconds timeout,
                                                   std::string_view prefix = {},
                                                   const std::string& user = {});

  // A command in the container as root: its standard output (a failure to start it fails the
  // test), whether it exited with 0, and a file written whole from `text`.
  std::string in_box(const std::vector<std::string>& argv);
  bool succeeds(const std::vector<std::string>& argv);
  void write_in_box(const std::string& path, const std::string& text);

  std::optional<SystemdContainer> box_;
};

}  // namespace test_support

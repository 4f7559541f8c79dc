#pragma once

// The fixture of the end-to-end tests that run the per-user server ("--server") as a real
// process. Each test runs in a network namespace with loopback only and a /tmp of its own,
// which every process it starts shares (the processes meet at their IPC endpoints there); the
// test's HOME lies outside that /tmp, and its servers share a private session bus of the
// test's own (so nothing starts a bus of its own through the display). Whatever the test started
// is killed and reaped when it ends, and a process of it still alive after the fixture's own
// ending fails the test. The targets that include it name the programs through
// PELVANTOR_TEST_PROGRAM_PATH and PELVANTOR_EXE_PATH.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config.h"
#include "src/common/startup/custom_client.h"
#include "tests/e2e/e2e_tmp.h"
#include "tests/support/dbus_session.h"
#include "tests/support/process_tree.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/support/xorg_dummy.h"
#include "tests/support/xvfb.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

extern char** environ;

namespace server_e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's test form: it relays through PELVANTOR_TEST_RELAY_SERVER (and takes the keys
// verifying signed configuration from the environment, which these tests leave unset).
inline const fs::path kProgram = PELVANTOR_TEST_PROGRAM_PATH;
// The program as shipped, which always relays through the build's relay.
inline const fs::path kShippedProgram = PELVANTOR_EXE_PATH;

// Moves this process (and so everything it starts from now on) into a network namespace with
// loopback up and a down interface pair with fixed hardware addresses (the device ID is made
// from one), and into a mount namespace with an empty /tmp in which `programs` stay reachable.
// Call before any thread starts.
inline std::string enter_test_namespaces(const std::vector<fs::path>& programs) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "pv0", "address", "02:00:1a:2b:3c:4d", "type", "veth", "peer", "name",
         "pv1", "address", "02:00:1a:2b:3c:4e"}}) {
    auto done = base::run_process(argv);
    if (!done || !done->success()) return "ip " + argv[2] + " failed";
  }
  // Taken before the empty /tmp hides them (the temporary folders must exist to be named).
  const std::vector<fs::path> kept = e2e_tmp::kept_under_tmp(programs);
  const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) return "open /tmp";
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "mount /tmp";
  for (const fs::path& top : kept) {
    ::mkdir(top.c_str(), 0755);
    const std::string source =
        "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top.filename().string();
    if (::mount(source.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      ::close(old_tmp);
      return "bind " + top.string();
    }
  }
  ::close(old_tmp);
  return {};
}

// One run of a program in the background, its output in a file; killed when dropped. The
// environment is this process's without the display and program variables, plus `env`.
class Program {
 public:
  Program(const fs::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const fs::path& output) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (env.contains(name) || name.starts_with("QUORVANE_") || name == "DISPLAY" ||
          name == "WAYLAND_DISPLAY" || name == "XAUTHORITY" || name == "APPDIR" ||
          name == "XDG_SESSION_TYPE") {
        continue;
      }
      env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code (a signal as 128 + its number) once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    test_support::wait_until(
        [this] {
          if (pid_ <= 0) return true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid_ = -1;
          return true;
        },
        limit, 20ms);
    return status_;
  }
  bool running() { return !wait_exit(0ms); }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

using test_support::run;

inline std::string read_text(const fs::path& path) {
  auto text = base::read_file(path);
  return text ? *text : std::string();
}

using test_support::children_of;
using test_support::descendants_of;
using test_support::process_table;
using test_support::ProcessEntry;
using test_support::web_processes_ended;

// The command line of `pid` with its arguments split by spaces, or its command name.
inline std::string command_line(const ProcessEntry& process) {
  std::string text = read_text("/proc/" + std::to_string(process.pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text.empty() ? "[" + process.comm + "]" : text;
}

// Ends every process below this one (which is their subreaper, so the orphans of the ones
// killed stay below it) and reaps them; the command lines of those still alive before, "" when
// there were none. Zombies are reaped without counting: they ended by themselves.
inline std::string end_descendants() {
  std::string alive;
  for (int round = 0; round < 50; ++round) {
    const std::vector<ProcessEntry> below = descendants_of(::getpid());
    if (below.empty()) break;
    for (const ProcessEntry& p : below) {
      if (p.state == 'Z') continue;
      alive += "\n  " + std::to_string(p.pid) + ": " + command_line(p);
      ::kill(p.pid, SIGKILL);
    }
    std::this_thread::sleep_for(20ms);
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
  return alive;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  // Nothing the test started outlives it: run after the derived fixtures' members (peers,
  // rendezvous, buses) were dropped.
  ~ServerProcessTest() override {
    if (!subreaper_) return;
    end_own_processes();
    const std::string left = end_descendants();
    if (!left.empty()) ADD_FAILURE() << "processes the test started were left running:" << left;
  }

  // Whether the servers get the test's private session bus (a test that wants them to have
  // none says no), and the other user let onto it.
  virtual bool wants_session_bus() const { return true; }
  virtual std::optional<uid_t> session_bus_user() const { return std::nullopt; }

  // The programs the test starts, which must stay reachable in the test's mounts.
  virtual std::vector<fs::path> programs() const { return {kProgram, kShippedProgram}; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test namespaces need root";
    const std::string failed = enter_test_namespaces(programs());
    ASSERT_EQ(failed, "");
    // Processes the servers leave behind (the tray each one starts) become this process's
    // children, which TearDown ends.
    subreaper_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    // The program's name, which names its IPC folder under /tmp.
    vqz_common::config::set_app_name(libquorvane::common::kAppName);
    home_ = std::make_unique<test_support::TempHome>();
    output_ = home_->root() / "server-output.txt";
    if (wants_session_bus()) {
      const std::optional<uid_t> user = session_bus_user();
      auto bus =
          test_support::DbusSession::start(test_support::DbusSession::Activation::kNone, user);
      ASSERT_TRUE(bus) << bus.error().message();
      bus_ = std::move(*bus);
    }
  }

  void TearDown() override {
    end_own_processes();
    home_.reset();
  }

  // Ends the servers and windows, what they leave behind, the display and the bus. The windows'
  // web processes, theirs and those of a window a server started, are given the time to end by
  // themselves rather than found left running.
  void end_own_processes() {
    servers_.clear();
    end_leftover_children();
    web_processes_ended();
    display_.reset();
    xorg_.reset();
    bus_.reset();
  }

  // Every child of this process that is the program (or its zombie) is killed and reaped.
  static void end_leftover_children() {
    for (int round = 0; round < 50; ++round) {
      bool found = false;
      for (const ProcessEntry& child : children_of(::getpid())) {
        if (!child.comm.starts_with("pelvantor")) continue;
        found = true;
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
      }
      if (!found) return;
    }
  }

  // The options of the server's second configuration file, written before it starts.
  void write_options(const std::map<std::string, std::string>& options) {
    std::string text = "[options]\n";
    for (const auto& [key, value] : options) text += key + " = '" + value + "'\n";
    const fs::path dir = home_->config_dir() / "quorvaneinternal";
    fs::create_directories(dir);
    ASSERT_TRUE(base::write_file_atomic(dir / "QuorvaneInternal2.toml", text));
  }

  // The environment of a server: the test's HOME, the namespace's /tmp, a plain PATH, the
  // display when the test started one and the test's own additions.
  std::map<std::string, std::string> server_env() const {
    auto env = home_->env();
    env["TMPDIR"] = "/tmp";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    if (display_) env.merge(display_->env());
    if (xorg_) env.merge(xorg_->env());
    if (bus_) env.merge(bus_->env());
    for (const auto& [name, value] : more_server_env_) env[name] = value;
    return env;
  }

  // Starts `program` with `args`, its output going to the test's output file.
  Program& start_program(const fs::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    servers_.push_back(std::make_unique<Program>(program, args, env, output_));
    return *servers_.back();
  }

  // Every log file of the HOME, concatenated.
  std::string logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_->home(), ec)) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += read_text(e.path());
    }
    return text;
  }

  // Waits until the logs hold `part` (`count` times).
  bool wait_log(const std::string& part, std::chrono::milliseconds limit = 10s,
                std::size_t count = 1) const {
    return test_support::wait_until(
        [&] {
          const std::string text = logs();
          std::size_t seen = 0;
          for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++seen;
          }
          return seen >= count;
        },
        limit, 50ms);
  }

  // Waits for the main IPC endpoint of `server` (at `path`) to exist (false at once when the
  // server ended).
  static bool wait_ipc_endpoint(Program& server,
                                const fs::path& path = vqz_common::config::ipc_path(""),
                                std::chrono::milliseconds limit = 10s) {
    bool there = false;
    test_support::wait_until(
        [&] {
          if (!server.running()) return true;
          std::error_code ec;
          there = fs::is_socket(path, ec);
          return there;
        },
        limit, 50ms);
    return there;
  }

  std::string diagnostics() const {
    return "output:\n" + read_text(output_) + "\nlogs:\n" + logs();
  }

  std::unique_ptr<test_support::TempHome> home_;
  fs::path output_;
  // More of the servers' environment, set before they start.
  std::map<std::string, std::string> more_server_env_;
  // The X display the servers run on, when a test starts one: Xvfb, or Xorg's dummy driver for
  // tests that change modes.
  std::unique_ptr<test_support::Xvfb> display_;
  std::unique_ptr<test_support::XorgDummy> xorg_;
  // The servers' session bus (see wants_session_bus).
  std::unique_ptr<test_support::DbusSession> bus_;
  std::vector<std::unique_ptr<Program>> servers_;

 private:
  bool subreaper_ = false;
};

// The test ID server and relay, and a server registered with it.
class RegisteredServerTest : public ServerProcessTest {
 protected:
  std::vector<fs::path> programs() const override {
    return {kProgram, fs::path(test_rendezvous::TestRendezvousProcess::executable())};
  }

  // Starts the ID server (living `rendezvous_seconds` at most), an X display and the server with
  // `options` in its second configuration file (the ID server's address and key added) and
  // waits for its registration; the ID the peer dials, or "" (the failure recorded).
  // `before_server` runs after the display started and before the server does.
  std::string start_registered(std::map<std::string, std::string> options,
                               const std::function<void()>& before_server = {},
                               int rendezvous_seconds = 60) {
    std::vector<std::string> rendezvous_args = rendezvous_args_;
    rendezvous_args.push_back("--max-seconds=" + std::to_string(rendezvous_seconds));
    auto rendezvous = test_rendezvous::TestRendezvousProcess::start(rendezvous_args);
    if (!rendezvous) {
      ADD_FAILURE() << rendezvous.error().message();
      return {};
    }
    rendezvous_.emplace(std::move(*rendezvous));
    options["custom-rendezvous-server"] = rendezvous_->address("rendezvous");
    options["key"] = rendezvous_->key();
    write_options(options);
    if (on_xorg_dummy_) {
      auto xorg = test_support::XorgDummy::start();
      if (!xorg) {
        ADD_FAILURE() << xorg.error().message();
        return {};
      }
      xorg_ = std::move(*xorg);
    } else {
      auto display = test_support::Xvfb::start(display_options_);
      if (!display) {
        ADD_FAILURE() << display.error().message();
        return {};
      }
      display_ = std::move(*display);
    }
    if (before_server) before_server();
    auto env = server_env();
    env["PELVANTOR_TEST_RELAY_SERVER"] = rendezvous_->address("relay");
    const std::vector<std::string> launcher = server_launcher();
    std::vector<std::string> args(launcher.begin() + (launcher.empty() ? 0 : 1), launcher.end());
    if (!launcher.empty()) args.push_back(kProgram.string());
    args.push_back("--server");
    Program& server =
        start_program(launcher.empty() ? kProgram : fs::path(launcher.front()), args, env);
    if (!server.started()) {
      ADD_FAILURE() << "the server did not start";
      return {};
    }
    id_ = wait_registered(*rendezvous_);
    return id_;
  }

  // The program and arguments the server runs through (none: it runs as this process's user).
  virtual std::vector<std::string> server_launcher() const { return {}; }

  // The host's ID once the ID server confirmed its key, "" when it did not in time.
  static std::string wait_registered(test_rendezvous::TestRendezvousProcess& rendezvous) {
    auto event = rendezvous.wait_event("register-pk ", 15s);
    if (!event) return {};
    const std::string rest = event->substr(std::string("register-pk ").size());
    if (rest.find(" result=OK pk=32 ") == std::string::npos) return {};
    return rest.substr(0, rest.find(' '));
  }

  // The settings of a controlling peer reaching the server through the ID server and relay.
  test_rendezvous::PeerSettings peer_settings() const {
    test_rendezvous::PeerSettings settings;
    settings.rendezvous = rendezvous_->address("rendezvous");
    settings.server_key = rendezvous_->key();
    // Each step's bound: sixteen peers logging in at once under a loaded ASan run take
    // more than the default five seconds now and then.
    settings.timeout_ms = 20'000;
    return settings;
  }

  std::string id_;
  std::optional<test_rendezvous::TestRendezvousProcess> rendezvous_;
  // More arguments of the test ID server (its variants), set before start_registered.
  std::vector<std::string> rendezvous_args_;
  // The server's display (its size), set before start_registered.
  test_support::XvfbOptions display_options_;
  // The server runs on Xorg's dummy driver instead (set before start_registered).
  bool on_xorg_dummy_ = false;
};

// The registered server as a user who is not root (uid 65534); a connection manager of that
// user may run beside it.
class RegisteredUserServerTest : public RegisteredServerTest {
 protected:
  static constexpr uid_t kUser = 65534;
  static inline const fs::path kSetpriv = "/usr/bin/setpriv";

  void SetUp() override {
    RegisteredServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(kSetpriv)) GTEST_SKIP() << "no " << kSetpriv;
    const auto probe =
        base::run_process({kSetpriv.string(), "--reuid=" + std::to_string(kUser),
                           "--regid=" + std::to_string(kUser), "--clear-groups", "true"});
    if (!probe || !probe->success()) GTEST_SKIP() << "setpriv cannot switch to uid " << kUser;
    give_the_user_a_login_shell();
  }

  void TearDown() override {
    RegisteredServerTest::TearDown();
    if (passwd_mounted_) ::umount2("/etc/passwd", MNT_DETACH);
  }

  std::optional<uid_t> session_bus_user() const override { return kUser; }

  std::vector<std::string> server_launcher() const override {
    return {kSetpriv.string(), "--reuid=" + std::to_string(kUser),
            "--regid=" + std::to_string(kUser), "--clear-groups"};
  }

  // As RegisteredServerTest's, with everything of the HOME and the display's key handed to the
  // user before the server starts.
  std::string start_registered(std::map<std::string, std::string> options,
                               const std::function<void()>& before_server = {},
                               int rendezvous_seconds = 60) {
    return RegisteredServerTest::start_registered(
        std::move(options),
        [this, &before_server] {
          if (before_server) before_server();
          hand_over_to_user();
        },
        rendezvous_seconds);
  }

  // Within the test's mount namespace the account database gives the user a login shell: an
  // account without one stands for a system service before anybody logs in, whose link to the
  // connection manager rightly waits for a login.
  void give_the_user_a_login_shell() {
    const std::string passwd = read_text("/etc/passwd");
    ASSERT_FALSE(passwd.empty());
    std::string changed;
    bool found = false;
    std::istringstream lines(passwd);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
      if (fields.size() >= 7 && fields[2] == std::to_string(kUser)) {
        fields[6] = "/bin/sh";
        line.clear();
        for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
        found = true;
      }
      changed += line + "\n";
    }
    if (!found) changed += "e2e-user:x:65534:65534::/nonexistent:/bin/sh\n";
    const fs::path copy = home_->root() / "passwd";
    ASSERT_TRUE(base::write_file_atomic(copy, changed));
    ::chmod(copy.c_str(), 0644);
    ASSERT_EQ(::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    passwd_mounted_ = true;
  }

  // Everything of the test's HOME and the display's key belongs to the user.
  void hand_over_to_user() {
    for (const auto& entry : fs::recursive_directory_iterator(home_->root())) {
      if (entry.path() == home_->root() / "passwd") continue;
      EXPECT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    }
    EXPECT_EQ(::chown(home_->root().c_str(), kUser, kUser), 0);
    for (const fs::path& key : {display_ ? display_->xauthority() : fs::path(),
                                xorg_ ? xorg_->xauthority() : fs::path()}) {
      if (key.empty()) continue;
      EXPECT_EQ(::chown(key.c_str(), kUser, kUser), 0);
      ::chmod(key.parent_path().c_str(), 0755);
    }
  }

  bool passwd_mounted_ = false;
};

}  // namespace server_e2e

#include "src/platform/linux/user_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using Env = std::map<std::string, std::string>;
using test_support::wait_until;

// How long a process is waited for to start or end; generous, for a loaded machine.
constexpr std::chrono::seconds kProcessWait{30};

constexpr const char* kSleeperVariable = "USER_SERVER_TEST_SLEEPER";

// Started again with this variable set, the test program only waits to be killed: the stand-in
// for a running server process of the program.
[[maybe_unused]] const int sleeper = [] {
  if (std::getenv(kSleeperVariable) != nullptr) {
    for (;;) ::pause();
  }
  return 0;
}();

std::size_t log_count(std::string_view part) {
  return vqz_common::log::LogCapture::count(vqz_common::log::LogCapture::get().text(), part);
}

// The service's environment as a test sets it.
base::platform::linux::EnvironmentLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A /proc-like tree of shells and other processes.
void add_process(const fs::path& proc, int pid, std::uint32_t uid, const std::string& arg0,
                 const std::vector<std::string>& environ) {
  const fs::path dir = proc / std::to_string(pid);
  fs::create_directories(dir);
  std::ofstream(dir / "status") << "Name:\tp" << pid << "\nUid:\t" << uid << "\t" << uid << "\t"
                                << uid << "\t" << uid << "\n";
  std::ofstream(dir / "cmdline", std::ios::binary) << arg0 << '\0' << "-i" << '\0';
  std::ofstream out(dir / "environ", std::ios::binary);
  for (const auto& entry : environ) out << entry << '\0';
}

struct Context {
  test_support::TempDir dir;
  TermMemory memory;
  UserServerContext context;
  explicit Context(Env env = {}, bool terminfo = false) {
    context.env = lookup(std::move(env));
    context.term_memory = &memory;
    context.terminfo_256 = [terminfo] { return terminfo; };
    context.proc_root = dir.path() / "proc";
    fs::create_directories(context.proc_root);
  }
};

TEST(UserServerTest, SessionVariablesOnlyWhenSetWithTermLast) {
  Context c({{"QUORVANE_FORCED_DISPLAY_SERVER", "x11"},
             {"PULSE_LATENCY_MSEC", "\xff"},  // not UTF-8: left out
             {"PIPEWIRE_LATENCY", ""},
             {"HOME", "/root"}});
  DesktopSession session;
  session.uid = "1000";
  session.username = "ann";
  session.display = ":0";
  session.xauth = "/home/ann/.Xauthority";
  EXPECT_EQ(user_server_env(session, c.context),
            (EnvPairs{{"DISPLAY", ":0"},
                      {"XAUTHORITY", "/home/ann/.Xauthority"},
                      {"QUORVANE_FORCED_DISPLAY_SERVER", "x11"},
                      {"TERM", "xterm"}}));
  session.home = "/home/ann";
  session.wayland_display = "wayland-0";
  session.dbus_session_bus_address = "unix:path=/run/user/1000/bus";
  EXPECT_EQ(user_server_env(session, c.context),
            (EnvPairs{{"DISPLAY", ":0"},
                      {"XAUTHORITY", "/home/ann/.Xauthority"},
                      {"WAYLAND_DISPLAY", "wayland-0"},
                      {"HOME", "/home/ann"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                      {"QUORVANE_FORCED_DISPLAY_SERVER", "x11"},
                      {"TERM", "xterm"}}));
}

TEST(UserServerTest, TermChoice) {
  struct Case {
    const char* name;
    Env service_env;
    bool terminfo;
    std::string uid;
    std::string term;
    bool remembered;
  };
  const Case cases[] = {
      {"dumb shells, no multiplexer, no entry", {}, false, "1000", "xterm", false},
      {"the entry", {}, true, "1000", "xterm-256color", false},
      {"tmux", {{"TMUX", "/tmp/tmux-0/default,1,0"}}, true, "1000", "screen-256color", false},
      {"screen", {{"STY", "1.pts-0.host"}}, false, "1000", "screen-256color", false},
      {"tmux not UTF-8", {{"TMUX", "\xff"}}, false, "1000", "xterm", false},
      {"own TERM", {{"TERM", "xterm-256color"}}, false, "1000", "xterm-256color", true},
      {"own TERM without a user", {{"TERM", "xterm-256color"}}, false, "", "xterm", false},
      {"a shell's TERM", {}, false, "1001", "xterm-256color", true},
      {"the first other shell TERM", {}, false, "1002", "screen", false},
      {"a uid that is no number", {}, false, "ann", "xterm", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context c(tc.service_env, tc.terminfo);
    const fs::path& proc = c.context.proc_root;
    add_process(proc, 10, 1000, "-bash", {"TERM=xterm-256color"});  // not a shell's first word
    add_process(proc, 11, 1000, "/bin/bash", {"TERM=dumb"});
    add_process(proc, 12, 1000, "zsh", {"TERM=unknown"});
    add_process(proc, 13, 1000, "/usr/bin/vim", {"TERM=xterm-256color"});
    add_process(proc, 14, 1000, "/usr/bin/fish", {"HOME=/home/ann"});
    add_process(proc, 20, 1001, "/usr/bin/fish", {"TERM=screen"});
    add_process(proc, 21, 1001, "sh", {"TERM=xterm-256color"});
    add_process(proc, 30, 1002, "/bin/sh", {"TERM=screen"});
    add_process(proc, 31, 1002, "bash", {"TERM=linux"});
    add_process(proc, 32, 1003, "/bin/zsh", {"TERM=xterm-256color"});  // another user's
    vqz_common::log::LogCapture::get().clear();
    EXPECT_EQ(choose_term(tc.uid, c.context), tc.term);
    EXPECT_EQ(c.memory.get(),
              tc.remembered ? std::optional<std::string>("xterm-256color") : std::nullopt);
    if (tc.uid == "1002") {
      EXPECT_EQ(log_count("TERM_XTERM_256COLOR not found, using fallback TERM: screen"), 1u);
    }
  }
}

TEST(UserServerTest, AFoundXterm256colorIsUsedByEveryLaterStartWithoutAScan) {
  Context c;
  add_process(c.context.proc_root, 21, 1001, "sh", {"TERM=xterm-256color"});
  EXPECT_EQ(choose_term("1001", c.context), "xterm-256color");
  fs::remove_all(c.context.proc_root);
  c.context.proc_root = c.dir.path() / "nothing";
  for (const char* uid : {"1001", "1000", ""})
    EXPECT_EQ(choose_term(uid, c.context), "xterm-256color");
}

TEST(UserServerTest, TerminfoCheckAgreesWithTheSystemEntry) {
  bool present = false;
  for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
    present = present || fs::exists(fs::path(dir) / "x" / "xterm-256color");
  }
  EXPECT_EQ(xterm_256color_terminfo(), present);
}

// The program is /opt/app/app; the form is the test's; the start is real (the stub sudo).
class StubStarter final : public MachineProcessStarter {
 public:
  explicit StubStarter(bool preserves) : preserves_(preserves) {}
  base::Result<fs::path> executable() override { return fs::path("/opt/app/app"); }
  bool sudo_preserves_env() override { return preserves_; }

 private:
  bool preserves_;
};

Env read_env_file(const fs::path& file) {
  Env env;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST(UserServerTest, BothSudoFormsAgainstAStubSudo) {
  test_support::ScopedEnv own({{"USER_SERVER_TEST_SECRET", "s3cret"},
                               {"LANG", "C.UTF-8"},
                               {"HOME", "/root"},
                               {"DISPLAY", ":99"}},
                              {"TERM", "TMUX", "STY"});
  for (bool preserves : {true, false}) {
    SCOPED_TRACE(preserves ? "-E" : "env");
    test_support::FakeCommands commands;
    const fs::path env_file = commands.bin_dir().parent_path() / "sudo-env";
    commands.add("sudo", test_support::FakeBehaviour::records_environment(env_file));
    commands.install_path();
    StubStarter starter(preserves);
    Context c;  // no shells, no entry: TERM=xterm
    c.context.starter = &starter;
    c.context.env = base::platform::linux::process_environment;
    DesktopSession session;
    session.sid = "2";
    session.uid = "1000";
    session.username = "ann";
    session.display = ":0";
    session.xauth = "/home/ann/.Xauthority";
    session.home = "/home/ann";
    auto child = spawn_user_server(&session, c.context);
    ASSERT_TRUE(child) << child.error().message();
    child->wait();
    const auto calls = commands.calls("sudo");
    ASSERT_EQ(calls.size(), 1u);
    const Env env = read_env_file(env_file);
    if (preserves) {
      EXPECT_EQ(calls[0], (Words{"-E", "XDG_RUNTIME_DIR=/run/user/1000", "-u", "ann",
                                 "/opt/app/app", "--server"}));
      EXPECT_EQ(env.at("DISPLAY"), ":0");
      EXPECT_EQ(env.at("XAUTHORITY"), "/home/ann/.Xauthority");
      EXPECT_EQ(env.at("HOME"), "/home/ann");
      EXPECT_EQ(env.at("TERM"), "xterm");
    } else {
      EXPECT_EQ(calls[0], (Words{"-u", "ann", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
                                 "DISPLAY=:0", "XAUTHORITY=/home/ann/.Xauthority", "HOME=/home/ann",
                                 "TERM=xterm", "/opt/app/app", "--server"}));
      for (const char* name : {"DISPLAY", "HOME", "TERM", "XAUTHORITY"}) {
        EXPECT_FALSE(env.contains(name)) << name;
      }
    }
    // sudo itself sees PATH, the locale and the session's pairs, nothing else of the service.
    EXPECT_EQ(env.at("PATH"), commands.path_env());
    EXPECT_EQ(env.at("LANG"), "C.UTF-8");
    for (const auto& [name, value] : env) {
      const bool allowed = name == "PATH" || name == "LANG" || name.starts_with("LC_") ||
                           name == "LANGUAGE" || name == "PWD" ||
                           (preserves && (name == "DISPLAY" || name == "XAUTHORITY" ||
                                          name == "HOME" || name == "TERM"));
      EXPECT_TRUE(allowed) << name << "=" << value;
    }
  }
}

TEST(UserServerTest, StartsAndFailures) {
  vqz_common::log::LogCapture::get().clear();
  Context c;
  StubStarter starter(false);
  c.context.starter = &starter;
  std::vector<Words> self_starts;
  c.context.spawn_self = [&](const Words& args) {
    self_starts.push_back(args);
    return base::spawn_process({"true"});
  };
  // Without a session: the program as this process's user, "--server" only.
  ChildSlot slot;
  start_user_server(nullptr, slot, c.context);
  ASSERT_TRUE(slot);
  EXPECT_EQ(self_starts, (std::vector<Words>{{"--server"}}));
  const pid_t first = slot->pid();
  // A session without a user id: nothing started, the slot keeps its child.
  DesktopSession nobody;
  nobody.username = "ann";
  start_user_server(&nobody, slot, c.context);
  EXPECT_EQ(log_count("Failed to start server: No valid uid"), 1u);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->pid(), first);
  wait_child_or_kill(slot);
  EXPECT_FALSE(slot);
  wait_child_or_kill(slot);  // an empty slot is no fault
}

bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(UserServerTest, StoppingKillsWhatRunsAndReapsEveryChild) {
  vqz_common::log::LogCapture::get().clear();
  // Running: killed and reaped.
  {
    auto pid = base::spawn_process({"sleep", "1000"});
    ASSERT_TRUE(pid);
    ChildSlot slot(ServerChild::adopt(*pid));
    wait_child_or_kill(slot);
    EXPECT_FALSE(slot);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
  }
  // Ended and already reaped: no signal (one to a reaped child would fail and be logged).
  {
    auto pid = base::spawn_process({"true"});
    ASSERT_TRUE(pid);
    ServerChild child = ServerChild::adopt(*pid);
    while (!child.try_wait().value_or(true))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(child.reaped());
    EXPECT_FALSE(child.kill());
    ChildSlot slot(std::move(child));
    wait_child_or_kill(slot);
  }
  EXPECT_EQ(log_count("(libquorvane::platform::linux at "), 0u);
  // Ended but not reaped: signalled without effect, then reaped.
  {
    auto pid = base::spawn_process({"true"});
    ASSERT_TRUE(pid);
    ChildSlot slot(ServerChild::adopt(*pid));
    ASSERT_TRUE(wait_until([&] { return is_zombie(*pid); }, kProcessWait));
    wait_child_or_kill(slot);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
  }
  EXPECT_EQ(log_count("(libquorvane::platform::linux at "), 0u);
  // Replaced in its slot while it runs: not killed, and reaped once it ends.
  {
    Context c;
    c.context.spawn_self = [](const Words&) { return base::spawn_process({"sleep", "1000"}); };
    ChildSlot slot;
    start_user_server(nullptr, slot, c.context);
    ASSERT_TRUE(slot);
    const pid_t first = slot->pid();
    start_user_server(nullptr, slot, c.context);
    ASSERT_TRUE(slot);
    EXPECT_NE(slot->pid(), first);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(first)));
    EXPECT_FALSE(is_zombie(first));
    ::kill(first, SIGKILL);
    // No longer a process of this machine, zombie included.
    EXPECT_TRUE(
        wait_until([&] { return !fs::exists("/proc/" + std::to_string(first)); }, kProcessWait));
    wait_child_or_kill(slot);
  }
}

// The test program started again as a sleeper with `args`, from `exe`.
test_support::ChildProcess start_sleeper(const fs::path& exe, const Words& args) {
  Words argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.env[kSleeperVariable] = "1";
  auto pid = base::spawn_process(argv, options);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
  return test_support::ChildProcess(pid ? *pid : -1);
}

// Whether the process has been started (its command line is there) or, after a kill, ended.
bool has_args(pid_t pid, const Words& args) {
  return wait_until(
      [&] {
        auto record = base::platform::read_process(pid);
        return record && record->args.size() == args.size() + 1 &&
               std::equal(args.begin(), args.end(), record->args.begin() + 1);
      },
      kProcessWait);
}

TEST(UserServerTest, OnlyServerProcessesOfTheProgramAreKilled) {
  auto own = base::platform::own_executable();
  ASSERT_TRUE(own);
  // The look-alike executable: the same program under another path.
  test_support::TempDir dir;
  const fs::path copy = dir.path() / own->filename();
  std::error_code ec;
  fs::create_hard_link(*own, copy, ec);
  if (ec) fs::copy_file(*own, copy);
  const Words server{"--server"};
  const Words other_role{"--cm", "--server"};
  auto real = start_sleeper(*own, server);
  auto another_role = start_sleeper(*own, other_role);
  auto another_exe = start_sleeper(copy, server);
  for (auto* p : {&real, &another_role, &another_exe}) {
    ASSERT_TRUE(has_args(p->pid(), p == &another_role ? other_role : server));
  }
  UserServerContext context;
  context.program = *own;
  kill_server_processes(context);
  // The server ends (it never does by itself); the look-alikes run on.
  EXPECT_TRUE(wait_until([&] { return !real.running(); }, kProcessWait));
  EXPECT_TRUE(another_role.running());
  EXPECT_TRUE(another_exe.running());
}

}  // namespace
}  // namespace libquorvane::platform::linux

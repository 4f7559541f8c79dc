#include "src/platform/linux/root_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/platform/linux/active_user.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vqz_common::log::LogCapture;
using Events = std::vector<std::string>;

DesktopSession user_session(std::string sid, std::string name, std::string uid,
                            std::string protocol = "x11", std::string display = ":0",
                            std::string xauth = "/home/u/.Xauthority") {
  DesktopSession s;
  s.sid = std::move(sid);
  s.username = std::move(name);
  s.uid = std::move(uid);
  s.protocol = std::move(protocol);
  s.display = std::move(display);
  s.xauth = std::move(xauth);
  return s;
}

// The machine of one test: a fake clock that the sleeps advance, children that are real
// processes waiting to be killed (whose kill and exit the test decides), and every step
// recorded in order.
class FakeMachine {
 public:
  FakeMachine() {
    machine.clock = &clock;
    machine.sleep = [this](std::chrono::milliseconds d) {
      events.push_back("sleep " + std::to_string(d.count()));
      clock.advance(d);
    };
    machine.kill_all_user_servers = [this] { events.push_back("kill-all"); };
    machine.start_server_child = [this](const DesktopSession* s, ChildSlot& slot) {
      const std::string who = s ? "user " + s->username : "root";
      events.push_back("start " + who);
      slot = spawn(who);
    };
    machine.stop_server_child = [this](ChildSlot& slot) {
      if (!slot) return;
      events.push_back("stop " + role.at(slot->pid()));
      dead.insert(slot->pid());
      slot.reset();
    };
    machine.find_cm = [this] { return cm_open; };
    machine.terminal_sessions = [this]() -> base::Result<std::uint64_t> {
      events.push_back("count");
      if (!terminals) return base::make_error("no answer");
      return *terminals;
    };
    machine.kill_child = [this](ServerChild& child) -> base::Result<void> {
      events.push_back("kill " + role.at(child.pid()));
      if (stubborn.erase(child.pid()) == 0) dead.insert(child.pid());
      return {};
    };
    machine.poll_child = [this](ServerChild& child) -> base::Result<bool> {
      return dead.contains(child.pid());
    };
    machine.set_env = [this](const std::string& name, const std::string& value) {
      env[name] = value;
    };
    machine.option = [this](std::string_view name) {
      return name == "stop-service" ? stop_service : std::string();
    };
    machine.systemctl = [this](const std::vector<std::string>& args) {
      std::string line = "systemctl";
      for (const auto& a : args) line += " " + a;
      events.push_back(line);
      return true;
    };
    machine.spawn_thread = [this](std::function<void()> body) {
      body();  // the bodies of a test only record that they ran
      return true;
    };
  }
  ~FakeMachine() {
    for (const auto& [pid, who] : role) ::kill(pid, SIGKILL);
  }

  // A stand-in server: a child of this process that waits to be killed; it is reaped by its
  // handle.
  ServerChild spawn(const std::string& who) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    role[pid] = who;
    return ServerChild::adopt(pid);
  }

  base::FakeClock clock;
  RootServiceMachine machine;
  Events events;
  std::map<pid_t, std::string> role;
  std::set<pid_t> dead;
  std::set<pid_t> stubborn;  // survive the next kill
  bool cm_open = false;
  std::optional<std::uint64_t> terminals = 0;  // none: the request fails
  std::map<std::string, std::string> env;
  std::string stop_service;
};

// ---- the decision ----

struct DecideCase {
  const char* name;
  bool has_server;
  bool cm_open;
  bool cm_seen;
  std::chrono::seconds since_restart;  // negative: the last restart lies in the future
  std::optional<std::uint64_t> terminals;
  bool session_change;  // a new uid
  bool start;
  Events events;  // what the pass does
  bool cm_seen_after;
};

TEST(DecideUserServerStartTest, RestartRulesTable) {
  const DecideCase cases[] = {
      {"no server yet", false, false, false, 0s, 0, false, true, {}, false},
      {"cm open, hour-old server stays", true, true, true, 7200s, 0, false, false, {}, true},
      {"cm open, session change kills",
       true,
       true,
       false,
       0s,
       0,
       true,
       true,
       {"kill user", "sleep 30"},
       true},
      {"cm closed 10 min after restart",
       true,
       false,
       true,
       600s,
       0,
       false,
       true,
       {"count", "kill user", "sleep 30"},
       false},
      {"cm closed 30 s after restart", true, false, true, 30s, 0, false, false, {}, false},
      {"exactly 60 s is not more", true, false, true, 60s, 0, false, false, {}, false},
      {"hourly rule",
       true,
       false,
       false,
       3601s,
       0,
       false,
       true,
       {"count", "kill user", "sleep 30"},
       false},
      {"exactly 3600 s is not more", true, false, false, 3600s, 0, false, false, {}, false},
      {"terminals open: nothing, flag kept",
       true,
       false,
       true,
       7200s,
       2,
       false,
       false,
       {"count"},
       true},
      {"count fails: restart",
       true,
       false,
       false,
       7200s,
       std::nullopt,
       false,
       true,
       {"count", "kill user", "sleep 30"},
       false},
      {"last restart in the future", true, false, true, -7200s, 0, false, false, {}, false},
  };
  for (const DecideCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    fake.cm_open = c.cm_open;
    fake.terminals = c.terminals;
    UserServerMemory memory{"1000", c.cm_seen, fake.clock.now()};
    fake.clock.advance(10000s);
    memory.last_restart = fake.clock.now() - c.since_restart;
    ChildSlot slot;
    if (c.has_server) slot = fake.spawn("user");
    const auto session = user_session("2", "ann", c.session_change ? "1001" : "1000");
    LogCapture::get().take();
    const bool start = decide_user_server_start(true, false, session, memory, slot, fake.machine);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(fake.events, c.events);
    EXPECT_EQ(memory.cm_seen, c.cm_seen_after);
    EXPECT_EQ(slot.has_value(), !c.start);
    const auto log = LogCapture::get().take();
    const bool restarted =
        std::find(c.events.begin(), c.events.end(), "count") != c.events.end() && c.start;
    EXPECT_EQ(LogCapture::count(log, "restart server"), restarted ? 1u : 0u);
    if (c.session_change) {
      EXPECT_EQ(memory.remembered_uid, "1001");
    }
    // A kill moves the last restart to now.
    if (!c.events.empty() && c.events.back() == "sleep 30") {
      EXPECT_EQ(memory.last_restart, fake.clock.now());
    }
  }
}

TEST(DecideUserServerStartTest, SessionChangesAndTheExportedDisplay) {
  FakeMachine fake;
  UserServerMemory memory{"1000", false, fake.clock.now()};
  ChildSlot slot = fake.spawn("user");
  // A session whose uid is empty changes nothing.
  EXPECT_FALSE(decide_user_server_start(true, false, user_session("2", "ann", ""), memory, slot,
                                        fake.machine));
  EXPECT_EQ(memory.remembered_uid, "1000");
  EXPECT_TRUE(fake.events.empty());

  // A changed display with an empty DISPLAY: the empty value is logged, DISPLAY left as it was;
  // the uid is taken over even when empty.
  LogCapture::get().take();
  EXPECT_TRUE(decide_user_server_start(true, true, user_session("2", "ann", "", "x11", "", "/x"),
                                       memory, slot, fake.machine));
  const auto log = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(log, "DISPLAY: "), 1u);
  EXPECT_EQ(LogCapture::count(log, "XAUTHORITY: /x"), 1u);
  EXPECT_EQ(fake.env, (std::map<std::string, std::string>{{"XAUTHORITY", "/x"}}));
  EXPECT_EQ(memory.remembered_uid, "");

  // Without export_x11 a session change exports nothing.
  slot = fake.spawn("user");
  fake.env.clear();
  EXPECT_TRUE(decide_user_server_start(false, false, user_session("3", "bob", "1001"), memory, slot,
                                       fake.machine));
  EXPECT_TRUE(fake.env.empty());
  EXPECT_EQ(memory.remembered_uid, "1001");
}

TEST(DecideUserServerStartTest, AServerThatSurvivesItsKillIsReplacedOnePassLater) {
  FakeMachine fake;
  UserServerMemory memory{"1000", false, fake.clock.now()};
  ChildSlot slot = fake.spawn("user");
  fake.stubborn.insert(slot->pid());
  EXPECT_FALSE(decide_user_server_start(true, false, user_session("2", "ann", "1001"), memory, slot,
                                        fake.machine));
  ASSERT_TRUE(slot);
  fake.dead.insert(slot->pid());  // it ends later
  EXPECT_TRUE(decide_user_server_start(true, false, user_session("2", "ann", "1001"), memory, slot,
                                       fake.machine));
  EXPECT_FALSE(slot);
  EXPECT_EQ(fake.events, (Events{"kill user", "sleep 30"}));
}

// While terminal sessions stay open after the window closed, every pass asks again; once they
// are closed the quick rule fires.
TEST(DecideUserServerStartTest, OpenTerminalsHoldTheQuickRestartUntilTheyClose) {
  FakeMachine fake;
  UserServerMemory memory{"1000", false, fake.clock.now()};
  ChildSlot slot = fake.spawn("user");
  const auto session = user_session("2", "ann", "1000");
  fake.cm_open = true;
  EXPECT_FALSE(decide_user_server_start(true, false, session, memory, slot, fake.machine));
  fake.cm_open = false;
  fake.terminals = 2;
  fake.clock.advance(120s);
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_FALSE(decide_user_server_start(true, false, session, memory, slot, fake.machine));
  EXPECT_EQ(fake.events, (Events{"count", "count", "count"}));
  fake.terminals = 0;
  EXPECT_TRUE(decide_user_server_start(true, false, session, memory, slot, fake.machine));
  // Only the hourly rule is left now.
  slot = fake.spawn("user");
  fake.events.clear();
  fake.clock.advance(120s);
  EXPECT_FALSE(decide_user_server_start(true, false, session, memory, slot, fake.machine));
  EXPECT_TRUE(fake.events.empty());
}

TEST(FindCmProcessTest, ACommandLineHoldingTheProgramAndCmCounts) {
  test_support::TempHome home;
  const fs::path proc = home.root() / "proc";
  auto add = [&](const std::string& entry, const std::string& cmdline) {
    fs::create_directories(proc / entry);
    std::ofstream(proc / entry / "cmdline", std::ios::binary) << cmdline;
  };
  add("1", std::string("/sbin/init\0", 11));
  add("self", std::string("/opt/p/pelvantor\0--cm\0", 22));  // not a process entry
  EXPECT_FALSE(find_cm_process(proc, "/opt/p/pelvantor"));
  add("7", std::string("/opt/q/pelvantor\0--cm\0", 22));  // another program's copy
  EXPECT_FALSE(find_cm_process(proc, "/opt/p/pelvantor"));
  add("12", std::string("/opt/p/pelvantor\0--cm\0--hide\xff\0", 31));
  EXPECT_TRUE(find_cm_process(proc, "/opt/p/pelvantor"));
  EXPECT_FALSE(find_cm_process(home.root() / "none", "/opt/p/pelvantor"));
  // This process's own path, the default.
  EXPECT_FALSE(find_cm_process(proc));
}

// A process that ends between the walk's open of its command line and the read of it makes the
// read fail (ESRCH); a file whose read fails stands in for it. The walk goes on to the next entry
// (the failed read threw out of the root service before).
TEST(FindCmProcessTest, ACommandLineThatCannotBeReadIsSkipped) {
  test_support::TempHome home;
  const fs::path proc = home.root() / "proc";
  fs::create_directories(proc / "5");
  fs::create_symlink("/proc/self/mem", proc / "5" / "cmdline");  // reading it fails (EIO)
  EXPECT_FALSE(find_cm_process(proc, "/opt/p/pelvantor"));
  fs::create_directories(proc / "12");
  std::ofstream(proc / "12" / "cmdline", std::ios::binary)
      << std::string("/opt/p/pelvantor\0--cm\0", 22);
  EXPECT_TRUE(find_cm_process(proc, "/opt/p/pelvantor"));
}

// ---- the routine ----

// Runs the routine over `script`, one session per pass; the flag drops during the last pass.
struct ScriptedRun {
  FakeMachine& fake;
  std::vector<DesktopSession> script;
  std::size_t pass = 0;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

  void go(const InterruptInstaller& install = [](std::function<void()>) -> base::Result<void> {
    return {};
  }) {
    fake.machine.refresh_session = [this](DesktopSession& session) {
      session = script.at(pass);
      fake.events.push_back("pass " + std::to_string(pass));
      if (++pass == script.size()) running->store(false);
    };
    run_root_service({}, running, install, fake.machine);
  }
};

Events between(const Events& events, const std::string& from, const std::string& to) {
  auto b = std::find(events.begin(), events.end(), from);
  if (b == events.end()) return {};
  return Events(b + 1, std::find(b + 1, events.end(), to));
}

TEST(RunRootServiceTest, StartUpStopsTheServiceWhenAskedStartsTheThreadsAndEndsOnSigint) {
  FakeMachine fake;
  fake.stop_service = "Y";
  Events ran;
  RootServiceThreads threads{[&] { ran.push_back("control"); }, [&] { ran.push_back("keyboard"); },
                             [&] { ran.push_back("mouse"); }, [&] { ran.push_back("service"); }};
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::function<void()> sigint;
  fake.machine.refresh_session = [&](DesktopSession& session) {
    session = {};
    fake.events.push_back("pass");
    if (fake.events.size() > 20) sigint();
  };
  LogCapture::get().take();
  run_root_service(
      threads, running,
      [&](std::function<void()> handler) -> base::Result<void> {
        sigint = std::move(handler);
        return {};
      },
      fake.machine);
  EXPECT_EQ(ran, (Events{"control", "keyboard", "mouse", "service"}));
  ASSERT_GE(fake.events.size(), 4u);
  EXPECT_EQ(Events(fake.events.begin(), fake.events.begin() + 4),
            (Events{"systemctl disable pelvantor.service", "systemctl stop pelvantor.service",
                    "kill-all", "pass"}));
  // No desktop user: every pass clears stray servers and pauses.
  EXPECT_EQ(between(fake.events, "pass", "pass"), (Events{"kill-all", "sleep 300", "sleep 500"}));
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Exit"), 1u);

  // Any other value runs no command; a handler that cannot be installed is said on stdout.
  FakeMachine other;
  other.stop_service = "y";
  ScriptedRun run{other, {DesktopSession{}}};
  testing::internal::CaptureStdout();
  run.go([](std::function<void()>) -> base::Result<void> {
    return base::make_error("a handler is installed already");
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to set Ctrl-C handler: a handler is installed already\n");
  EXPECT_EQ(other.events.front(), "kill-all");
}

TEST(RunRootServiceTest, LoginScreenLoginSwitchAndLogout) {
  FakeMachine fake;
  ScriptedRun run{fake,
                  {user_session("c1", "gdm", "120", "wayland", "", ""),
                   user_session("c1", "gdm", "120", "wayland", "", ""),
                   user_session("2", "ann", "1000", "x11", ":0", "/home/ann/.Xauthority"),
                   user_session("2", "ann", "1000", "x11", ":0", "/home/ann/.Xauthority"),
                   user_session("2", "ann", "1000", "x11", ":1", "/home/ann/.Xauthority"),
                   user_session("3", "bob", "1001", "wayland", "", ""), DesktopSession{},
                   user_session("4", "gdm", "120", "x11", ":0", "/run/gdm/Xauthority"),
                   user_session("5", "sddm", "121", "x11", ":0", "/x"), DesktopSession{}}};
  LogCapture::get().take();
  run.go();
  const Events& e = fake.events;
  // The Wayland greeter: a root server, new session 300 ms, then kept, same session 500 ms.
  EXPECT_EQ(between(e, "pass 0", "pass 1"),
            (Events{"kill-all", "sleep 300", "start root", "sleep 300"}));
  EXPECT_EQ(between(e, "pass 1", "pass 2"), (Events{"sleep 500"}));
  // Ann logs in: the root server goes, hers starts.
  EXPECT_EQ(between(e, "pass 2", "pass 3"),
            (Events{"stop root", "kill-all", "sleep 300", "start user ann", "sleep 300"}));
  EXPECT_EQ(between(e, "pass 3", "pass 4"), (Events{"sleep 500"}));
  // Her DISPLAY changes: her server is restarted.
  EXPECT_EQ(between(e, "pass 4", "pass 5"), (Events{"kill user ann", "sleep 30", "kill-all",
                                                    "sleep 300", "start user ann", "sleep 500"}));
  // A switch to bob on Wayland.
  EXPECT_EQ(between(e, "pass 5", "pass 6"), (Events{"kill user ann", "sleep 30", "kill-all",
                                                    "sleep 300", "start user bob", "sleep 300"}));
  // Nobody: both servers stopped.
  EXPECT_EQ(between(e, "pass 6", "pass 7"),
            (Events{"kill-all", "sleep 300", "stop user bob", "sleep 300"}));
  // "gdm" on X11 is an ordinary user; "sddm" is a login screen on any display server.
  EXPECT_EQ(between(e, "pass 7", "pass 8"),
            (Events{"kill-all", "sleep 300", "start user gdm", "sleep 300"}));
  EXPECT_EQ(between(e, "pass 8", "pass 9"),
            (Events{"stop user gdm", "kill-all", "sleep 300", "start root", "sleep 300"}));
  // The last pass (nobody) stopped the root server; nothing is left to kill at the end.
  EXPECT_EQ(e.back(), "sleep 300");
  const auto log = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(log, "DISPLAY: :1"), 1u);
  EXPECT_EQ(LogCapture::count(log, "Exit"), 1u);
  EXPECT_EQ(fake.env.at("DISPLAY"), ":0");  // gdm's X11 session was the last exported
}

TEST(RunRootServiceTest, ADeadServerIsRestartedAndTheCacheFollowsTheSession) {
  FakeMachine fake;
  const auto ann = user_session("2", "ann", "1000");
  ScriptedRun run{fake, {ann, ann, ann}};
  std::vector<std::optional<std::string>> cached;
  fake.machine.start_server_child = [&](const DesktopSession* s, ChildSlot& slot) {
    auto user = get_cached_active_user();
    cached.push_back(user ? std::optional(user->uid + ":" + user->username) : std::nullopt);
    fake.events.push_back("start");
    slot = fake.spawn("user " + s->username);
    // The first server dies at once.
    if (cached.size() == 1) fake.dead.insert(slot->pid());
  };
  run.go();
  EXPECT_EQ(between(fake.events, "pass 1", "pass 2"),
            (Events{"kill-all", "sleep 300", "start", "sleep 500"}));
  EXPECT_EQ(cached, (std::vector<std::optional<std::string>>{"1000:ann", "1000:ann"}));
  // The running server is killed on the way out.
  EXPECT_EQ(fake.events.back(), "kill user ann");
  set_cached_active_user(DesktopSession{});
  EXPECT_FALSE(get_cached_active_user());
}

// ---- the service channels' active user ----

class CountingSource final : public ipc::DesktopSessionSource {
 public:
  std::optional<std::string> cached_active_uid() override { return std::nullopt; }
  std::vector<std::string> seat0_values(const std::vector<int>&) override {
    ++lookups;
    std::this_thread::sleep_for(delay);
    return {"1000"};
  }
  std::string session_property(const std::string&, const std::string&) override { return {}; }
  std::atomic<int> lookups{0};
  std::chrono::milliseconds delay{0};
};

TEST(WatchLoopDesktopSourceTest, TheCacheFirstThenOneSharedLookUpKeptBriefly) {
  CountingSource fallback;
  base::FakeClock clock;
  WatchLoopDesktopSource source(fallback, clock);
  set_cached_active_user(user_session("2", "ann", "1002"));
  EXPECT_EQ(source.active_user_uid(), 1002u);
  EXPECT_EQ(fallback.lookups, 0);
  set_cached_active_user(DesktopSession{});

  // Many callers at once while the look-up is slow: one look-up serves them all.
  fallback.delay = 200ms;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (source.active_user_uid() == 1000u) ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(fallback.lookups, 1);
  fallback.delay = 0ms;
  clock.advance(999ms);
  EXPECT_EQ(source.active_user_uid(), 1000u);
  EXPECT_EQ(fallback.lookups, 1);
  clock.advance(1ms);
  EXPECT_EQ(source.active_user_uid(), 1000u);
  EXPECT_EQ(fallback.lookups, 2);
}

// ---- the display of a server started as root ----

// A login screen's DISPLAY and XAUTHORITY reach the server the service then starts as root,
// and stay out of the service's own environment: its other threads copy that environment for
// every program they start, and changing it under them is not safe.
TEST(RootServerDisplayTest, ReachesTheRootServerNotTheServiceEnvironment) {
  test_support::TempDir dir;
  const fs::path seen = dir.path() / "env";
  const fs::path app_run = dir.path() / "AppRun";
  ASSERT_TRUE(base::write_file_atomic(app_run, "#!/bin/sh\nenv > '" + seen.string() + "'\n"));
  fs::permissions(app_run, fs::perms::owner_all);
  test_support::ScopedEnv env({{"APPDIR", dir.path().string()}}, {"DISPLAY", "XAUTHORITY"});
  CountingSource source;
  const RootServiceMachine machine = system_root_service_machine(source, {});
  const DesktopSession greeter = user_session("c1", "sddm", "0", "x11", ":7", "/run/sddm/xauth");
  UserServerMemory memory;
  ChildSlot slot;
  ASSERT_TRUE(decide_user_server_start(true, false, greeter, memory, slot, machine));
  EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);
  machine.start_server_child(nullptr, slot);
  ASSERT_TRUE(slot);
  slot->wait();
  const std::string got = "\n" + base::read_file(seen).value_or("");
  EXPECT_NE(got.find("\nDISPLAY=:7\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\nXAUTHORITY=/run/sddm/xauth\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace libquorvane::platform::linux

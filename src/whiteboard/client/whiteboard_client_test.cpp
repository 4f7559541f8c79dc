// ctest-label: integration
#include "src/whiteboard/client/whiteboard_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "libs/base/platform/user_database.h"
#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_test_support.h"
#include "src/whiteboard/server/whiteboard_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

namespace libquorvane::whiteboard::client {
namespace {

using namespace std::chrono_literals;
using server::describe;
using test_support::wait_until;
using ::testing::ElementsAre;
using vqz_common::log::LogCapture;

// The endpoints of these tests lie in folders of their own, removed after the last test.
[[maybe_unused]] ::testing::Environment* const kPrivateIpcFolders =
    ::testing::AddGlobalTestEnvironment(new ipc::testing::IpcTestAppEnvironment);

std::string postfix() { return "_whiteboard_client_test" + std::to_string(::getpid()); }

class FakeHost final : public ClientHost {
 public:
  bool runs_as_root() override { return root; }
  std::optional<std::uint32_t> overlay_uid() override { return desktop_uid; }
  bool desktop_user_nologin() override { return nologin; }
  base::Result<pid_t> spawn_overlay() override {
    ++spawns;
    return spawn ? spawn() : base::make_error("no overlay here");
  }
  base::Result<pid_t> sudo_overlay() override {
    ++sudos;
    return sudo ? sudo() : base::make_error("sudo: a password is required");
  }
  void add_child(pid_t pid) override { children.push_back(pid); }
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex);
    return clock;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex);
    clock += by;
  }
  void spawn_thread(std::function<void()> body) override {
    ++threads;
    std::thread(std::move(body)).detach();
  }
  // The shutdown's pause; a test that holds it keeps the shutdown inside it until released.
  void pause(std::chrono::milliseconds duration) override {
    if (!hold_pause) return ClientHost::pause(duration);
    std::unique_lock lock(pause_mutex);
    paused = true;
    pause_changed.notify_all();
    pause_changed.wait(lock, [&] { return !hold_pause; });
  }
  void release_pause() {
    std::lock_guard lock(pause_mutex);
    hold_pause = false;
    pause_changed.notify_all();
  }

  std::atomic<bool> root{false}, nologin{false};
  std::atomic<int> spawns{0}, sudos{0}, threads{0};
  std::function<base::Result<pid_t>()> spawn;
  std::function<base::Result<pid_t>()> sudo;
  std::optional<std::uint32_t> desktop_uid;
  std::vector<pid_t> children;
  std::mutex mutex;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::mutex pause_mutex;
  std::condition_variable pause_changed;
  bool hold_pause = false;  // under pause_mutex
  std::atomic<bool> paused{false};
};

ClientTimings quick() {
  ClientTimings t;
  t.connect_pause = 10ms;
  t.connect_attempts = 3;
  t.sudo_attempts = 3;
  t.sudo_pause = 10ms;
  t.nologin_recheck = 10ms;
  t.flush_period = 30ms;
  t.shutdown_pause = 50ms;
  return t;
}

ipc::CustomEvent move(float x, float y = 0) {
  return ipc::CustomEvent{ipc::custom_event::Cursor{ipc::Cursor{x, y, 0xFF0000FF, 0, "ann"}}};
}
ipc::CustomEvent click(float x) {
  return ipc::CustomEvent{ipc::custom_event::Cursor{ipc::Cursor{x, x, 0xFF0000FF, 1, "ann"}}};
}

struct Overlay {
  Overlay() : ipc(proxy) {
    ipc.start(postfix());
    wait_until([this] { return ipc.listening(); }, 5s);
  }
  server::RecordingProxy proxy;
  server::WhiteboardIpcServer ipc;
};

TEST(WhiteboardClientTest, MovesAreHeldBackClicksGoOutAtTheHeldPositionAndTheLastRemovalEnds) {
  Overlay overlay;
  FakeHost host;
  WhiteboardClient client(host, postfix(), quick());
  client.show("5-cursor");
  ASSERT_TRUE(wait_until([&] { return client.running(); }, 5s));
  EXPECT_EQ(host.spawns, 0);  // the endpoint answered

  client.cursor_update("6-cursor", move(1));  // nobody registered it
  for (int i = 1; i <= 9; ++i) client.cursor_update("5-cursor", move(static_cast<float>(i)));
  client.cursor_update("5-cursor", click(999));
  client.register_key("7-cursor");
  client.cursor_update("7-cursor", click(50));  // no move yet: at 0, 0
  EXPECT_THAT(describe(overlay.proxy.wait(5)),
              ElementsAre("5-cursor Cursor(4,0,0,ann)", "5-cursor Cursor(8,0,0,ann)",
                          "5-cursor Cursor(9,0,0,ann)", "5-cursor Cursor(9,0,1,ann)",
                          "7-cursor Cursor(0,0,1,ann)"));

  // A resting pointer's held move goes out once it is 301 ms old.
  client.cursor_update("5-cursor", move(10, 20));
  host.advance(300ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(overlay.proxy.pairs().size(), 5u);
  host.advance(1ms);
  EXPECT_EQ(describe(overlay.proxy.wait(6)).back(), "5-cursor Cursor(10,20,0,ann)");

  // A connection that never asked for its pointer ends: its Clear goes out, nothing ends.
  client.cursor_remove("6-cursor");
  EXPECT_EQ(describe(overlay.proxy.wait(7)).back(), "6-cursor Clear");
  client.cursor_remove("7-cursor");
  EXPECT_EQ(describe(overlay.proxy.wait(8)).back(), "7-cursor Clear");
  EXPECT_TRUE(client.running());  // 5 still shows its cursor
  client.cursor_remove("5-cursor");
  EXPECT_THAT(describe(overlay.proxy.wait(10)),
              ::testing::IsSupersetOf({"5-cursor Clear", " Exit"}));
  EXPECT_EQ(describe(overlay.proxy.pairs()).back(), " Exit");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_FALSE(client.running());
}

TEST(WhiteboardClientTest, ASecondYesJoinsTheRunningClient) {
  Overlay overlay;
  FakeHost host;
  WhiteboardClient client(host, postfix(), quick());
  LogCapture::get().clear();
  client.show("1-cursor");
  ASSERT_TRUE(wait_until([&] { return client.running(); }, 5s));
  client.cursor_update("1-cursor", move(1));
  client.show("1-cursor");  // the entry is not reset: its count goes on
  for (int i = 2; i <= 4; ++i) client.cursor_update("1-cursor", move(static_cast<float>(i)));
  EXPECT_EQ(describe(overlay.proxy.wait(1)).front(), "1-cursor Cursor(4,0,0,ann)");
  EXPECT_EQ(host.threads, 1);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Whiteboard already started"), 1u);
  client.cursor_remove("1-cursor");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
}

// The shutdown's pause before the channel closes holds up nobody: the input thread's pointer
// events and the connections' registrations and removals go on meanwhile (their events are
// dropped, as they would be once the channel is closed).
TEST(WhiteboardClientTest, TheShutdownsPauseHoldsUpNoSender) {
  Overlay overlay;
  FakeHost host;
  host.hold_pause = true;
  WhiteboardClient client(host, postfix(), quick());
  client.show("1-cursor");
  ASSERT_TRUE(wait_until([&] { return client.running(); }, 5s));
  client.cursor_remove("1-cursor");
  ASSERT_TRUE(wait_until([&] { return host.paused.load(); }, 5s));

  std::atomic<bool> done{false};
  std::thread sender([&] {
    client.register_key("2-cursor");
    client.cursor_update("2-cursor", click(5));
    client.cursor_remove("2-cursor");
    (void)client.running();
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done.load(); }, 5s));
  host.release_pause();
  sender.join();
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_FALSE(client.running());
  EXPECT_EQ(describe(overlay.proxy.pairs()).back(), " Exit");
}

// The peer's name comes with every pointer event; the overlay shows only the label's first
// characters, so only those travel (cut between whole characters), however long the name is.
TEST(WhiteboardClientTest, OnlyTheLabelsCharactersOfALongNameGoOut) {
  Overlay overlay;
  FakeHost host;
  WhiteboardClient client(host, postfix(), quick());
  client.show("5-cursor");
  ASSERT_TRUE(wait_until([&] { return client.running(); }, 5s));
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "ä";
  const std::string cut(umlauts.substr(0, 2 * server::kLabelChars));
  client.cursor_update(
      "5-cursor",
      ipc::CustomEvent{ipc::custom_event::Cursor{ipc::Cursor{1, 2, 0xFF0000FF, 1, umlauts}}});
  client.cursor_update("5-cursor", ipc::CustomEvent{ipc::custom_event::Cursor{ipc::Cursor{
                                       1, 2, 0xFF0000FF, 1, std::string(100'000, 'x')}}});
  client.cursor_update("5-cursor", click(3));  // a short name goes as it is
  EXPECT_THAT(describe(overlay.proxy.wait(3)),
              ElementsAre("5-cursor Cursor(0,0,1," + cut + ")",
                          "5-cursor Cursor(0,0,1," + std::string(server::kLabelChars, 'x') + ")",
                          "5-cursor Cursor(0,0,1,ann)"));
  client.cursor_remove("5-cursor");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
}

// A Yes while the start still waits joins that start. An overlay that goes away while the client
// runs loses the events sent after it (a debug record each) and is not started again until the
// last pointer is gone and a new Yes comes.
TEST(WhiteboardClientTest, AYesDuringAStartJoinsItAndALostOverlayWaitsForTheNextYes) {
  auto overlay = std::make_unique<Overlay>();
  FakeHost host;
  host.nologin = true;
  WhiteboardClient client(host, postfix(), quick());
  client.show("1-cursor");
  std::this_thread::sleep_for(50ms);  // the start waits for a login shell
  client.show("2-cursor");
  host.nologin = false;
  ASSERT_TRUE(wait_until([&] { return client.running(); }, 5s));
  EXPECT_EQ(host.threads, 1);
  for (int i = 1; i <= 4; ++i) client.cursor_update("2-cursor", move(static_cast<float>(i)));
  EXPECT_EQ(describe(overlay->proxy.wait(1)).front(), "2-cursor Cursor(4,0,0,ann)");

  overlay.reset();
  LogCapture::get().clear();
  const auto failed_sends = [] {
    return LogCapture::count(LogCapture::get().text(), "libquorvane::whiteboard::client:");
  };
  for (int round = 1; round <= 3; ++round) {
    for (int i = 1; i <= 4; ++i) client.cursor_update("1-cursor", move(static_cast<float>(i)));
    EXPECT_TRUE(wait_until([&] { return failed_sends() >= static_cast<std::size_t>(round); }, 5s))
        << LogCapture::get().text();
  }
  EXPECT_TRUE(client.running());
  client.cursor_remove("1-cursor");
  client.cursor_remove("2-cursor");
  ASSERT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_EQ(host.spawns, 0);

  // The next Yes finds the overlay's endpoint again and shows the pointer there.
  Overlay again;
  client.show("3-cursor");
  ASSERT_TRUE(wait_until([&] { return client.running(); }, 5s));
  client.cursor_update("3-cursor", click(1));
  EXPECT_EQ(describe(again.proxy.wait(1)).front(), "3-cursor Cursor(0,0,1,ann)");
  EXPECT_EQ(host.spawns, 0);
  client.cursor_remove("3-cursor");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
}

TEST(WhiteboardClientTest, AStartThatGetsNoAnswerKillsTheOverlayItStarted) {
  FakeHost host;
  pid_t started = -1;
  host.spawn = [&]() -> base::Result<pid_t> {
    auto pid = base::spawn_process({"sleep", "60"});
    if (pid) started = *pid;
    return pid;
  };
  WhiteboardClient client(host, postfix(), quick());
  LogCapture::get().clear();
  client.show("3-cursor");
  ASSERT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_FALSE(client.running());
  ASSERT_GT(started, 0);
  EXPECT_THAT(host.children, ElementsAre(started));
  int status = 0;
  ASSERT_EQ(::waitpid(started, &status, 0), started);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::string log = LogCapture::get().text();
  EXPECT_NE(log.find("Start whiteboard"), std::string::npos);
  EXPECT_NE(log.find("Failed to connect to connection manager"), std::string::npos);
  // Events of the registered key are dropped; nothing is waiting.
  client.cursor_update("3-cursor", move(1));
  client.cursor_remove("3-cursor");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
}

// What the start was given stands for a process the reaper collected, whose number another
// process took since: the start that gives up leaves that one alone.
TEST(WhiteboardClientTest, AStartThatGivesUpLeavesAProcessThatIsNotItsChildAlone) {
  FakeHost host;
  test_support::ChildProcess parent;
  pid_t stranger = -1;
  host.spawn = [&]() -> base::Result<pid_t> {
    // A child of a child of this process: running, and not this process's child.
    auto child = base::spawn_piped_process({"sh", "-c", "sleep 60 & echo $!; wait"});
    if (!child) return std::unexpected(child.error());
    parent = test_support::ChildProcess(child->pid);
    char digits[16] = {};
    const bool read = ::read(child->out_fd, digits, sizeof(digits) - 1) > 0;
    ::close(child->out_fd);
    ::close(child->err_fd);
    if (!read) return base::make_error("no pid");
    stranger = std::stoi(digits);
    return stranger;
  };
  WhiteboardClient client(host, postfix(), quick());
  client.show("3-cursor");
  ASSERT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  ASSERT_GT(stranger, 0);
  EXPECT_EQ(::kill(stranger, 0), 0) << "the start killed a process that is not its child";
  ::kill(stranger, SIGKILL);
  client.cursor_remove("3-cursor");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
}

TEST(WhiteboardClientTest, AsRootEveryFailedSudoStartIsLoggedUpToTheLastAttempt) {
  FakeHost host;
  host.root = true;
  WhiteboardClient client(host, postfix(), quick());
  LogCapture::get().clear();
  client.show("4-cursor");
  ASSERT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_EQ(host.sudos, 3);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Failed to run whiteboard: sudo: a password is required"),
            3u);
  client.cursor_remove("4-cursor");
}

// As root the overlay runs as the desktop user and opens that user's endpoint, not root's.
TEST(WhiteboardClientTest, AsRootTheClientConnectsToTheDesktopUsersEndpoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open an endpoint as another user";
  constexpr std::uint32_t kUser = 65534;
  server::RecordingProxy proxy;
  server::WhiteboardIpcServer ipc(proxy);
  ASSERT_EQ(::seteuid(kUser), 0);
  ipc.start(postfix());
  const bool listening =
      wait_until([&] { return ipc.listening() || ipc.failed(); }, 5s) && ipc.listening();
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_TRUE(listening);
  FakeHost host;
  host.root = true;
  host.desktop_uid = kUser;
  // The overlay above stands for the one sudo started; the start leaves it a process of its own.
  test_support::ChildProcess started;
  host.sudo = [&]() -> base::Result<pid_t> {
    auto pid = base::spawn_process({"sleep", "60"});
    if (pid) started = test_support::ChildProcess(*pid);
    return pid;
  };
  {
    WhiteboardClient client(host, postfix(), quick());
    client.show("9-cursor");
    ASSERT_TRUE(wait_until([&] { return client.running(); }, 5s));
    for (int i = 1; i <= 4; ++i) client.cursor_update("9-cursor", move(static_cast<float>(i)));
    EXPECT_EQ(describe(proxy.wait(1)).front(), "9-cursor Cursor(4,0,0,ann)");
    client.cursor_remove("9-cursor");
    EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  }
}

// A peer that switches its pointer off again and again while a start is still under way: one
// shutdown waits for that start and does what all of them asked, no thread piles up per switch.
TEST(WhiteboardClientTest, RemovalsDuringAStartShareOneWaitingShutdown) {
  FakeHost host;
  std::atomic<bool> release{false};
  host.spawn = [&]() -> base::Result<pid_t> {
    while (!release) std::this_thread::sleep_for(1ms);
    return base::make_error("no overlay here");
  };
  WhiteboardClient client(host, postfix(), quick());
  client.show("1-cursor");
  ASSERT_TRUE(wait_until([&] { return host.spawns == 1; }, 5s));
  for (int i = 0; i < 50; ++i) client.cursor_remove("1-cursor");
  EXPECT_EQ(host.threads, 2);  // the client thread and one shutdown
  release = true;
  ASSERT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_FALSE(client.running());

  // Once that shutdown has had its turn, the next removal has one of its own.
  client.cursor_remove("1-cursor");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_EQ(host.threads, 3);
}

TEST(WhiteboardClientTest, TheLoginShellWaitEndsWhenNoPointerIsLeft) {
  FakeHost host;
  host.nologin = true;
  WhiteboardClient client(host, postfix(), quick());
  client.show("8-cursor");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(client.idle());  // still waiting for a desktop user with a login shell
  client.cursor_remove("8-cursor");
  EXPECT_TRUE(wait_until([&] { return client.idle(); }, 5s));
  EXPECT_EQ(host.spawns, 0);
}

// The question runs on the client's thread while other threads of the server (libraries among
// them) look accounts up: a lookup of another account in between must not change the answer.
TEST(WhiteboardClientTest, RunsAsRootKeepsItsAnswerWhileOtherThreadsLookUpAccounts) {
  const bool root = ::geteuid() == 0;
  const uid_t other = root ? 65534 : 0;
  if (!base::platform::user_by_uid(other)) GTEST_SKIP() << "no account " << other << " here";
  ProgramClientHost host(nullptr);
  std::atomic<bool> stop{false};
  std::thread lookups([&] {
    while (!stop.load()) ::getpwuid(other);
  });
  int wrong = 0;
  for (int i = 0; i < 20000; ++i) wrong += host.runs_as_root() != root;
  stop = true;
  lookups.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace libquorvane::whiteboard::client

// ctest-label: integration
#include "src/server/connection/authed_conn.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/platform/linux/desktop_checks.h"
#include "src/platform/linux/fake_dbus_service.h"
#include "src/platform/linux/wallpaper_test_support.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/interfaces/fake_session_teardown.h"
#include "src/server/interfaces/logon_host.h"

namespace libquorvane::server::connection::raii {
namespace {

using namespace std::chrono_literals;
using interfaces::FakeSessionTeardown;
using vqz_common::log::LogCapture;
using Calls = std::vector<std::string>;

AuthedConn record(std::int32_t id, std::uint8_t type, bool agent = false,
                  std::string peer = "123456789", std::string name = "alice",
                  std::uint64_t session = 77) {
  AuthedConn r;
  r.peer_id = std::move(peer);
  r.name = std::move(name);
  r.session_id = session;
  r.conn_id = id;
  r.agent_connection = agent;
  r.conn_type = type;
  return r;
}

class AuthedConnTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // The wake lock is shown on private buses below; here it must never reach this machine's.
    vqz_common::config::override_settings().insert("keep-awake-during-incoming-sessions", "N");
    LogCapture::get().take();
  }
  void TearDown() override {
    registries_->portal_close.join();
    EXPECT_EQ(list_size(), 0u);
    ConfigFixture::TearDown();
  }

  std::size_t list_size() { return registries_->authed_conns.lock().conns.size(); }

  // The test's own lists; the guards keep them until they end.
  std::shared_ptr<ConnectionRegistries> registries_ = std::make_shared<ConnectionRegistries>();
  std::shared_ptr<FakeSessionTeardown> fake_ = std::make_shared<FakeSessionTeardown>();
};

TEST_F(AuthedConnTest, TheGuardHoldsItsRecordAndAMovedFromGuardDoesNothing) {
  {
    AuthedConnGuard guard(record(5, kTypeRemoteDesktop), fake_, registries_);
    {
      auto locked = registries_->authed_conns.lock();
      ASSERT_EQ(locked.conns.size(), 1u);
      EXPECT_EQ(locked.conns[0].session_key(), (SessionKey{"123456789", "alice", 77}));
      EXPECT_EQ(locked.conns[0].conn_id, 5);
    }
    EXPECT_EQ(authed_conn_counts(registries_->authed_conns), (WakeLockUpdate{1, 1}));
    AuthedConnGuard moved(std::move(guard));
    EXPECT_FALSE(guard.active());
    { AuthedConnGuard gone(std::move(moved)); }
    // The guard that ended last held the record.
    EXPECT_EQ(list_size(), 0u);
    EXPECT_EQ(fake_->take_calls().back(), "remove_whiteboard_item 5-cursor");
  }
  EXPECT_TRUE(fake_->calls().empty());

  // Assigning over an active guard ends it first.
  AuthedConnGuard first(record(1, kTypeFileTransfer), fake_, registries_);
  AuthedConnGuard second(record(2, kTypeTerminal), fake_, registries_);
  EXPECT_EQ(authed_conn_counts(registries_->authed_conns), (WakeLockUpdate{2, 0}));
  first = std::move(second);
  EXPECT_EQ(first.conn_id(), 2);
  EXPECT_EQ(fake_->take_calls().front(), "set_connection_flag 1 false");
  auto locked = registries_->authed_conns.lock();
  ASSERT_EQ(locked.conns.size(), 1u);
  EXPECT_EQ(locked.conns[0].conn_id, 2);
}

TEST_F(AuthedConnTest, TeardownFollowsTheKindOfWhatLeavesAndWhatStays) {
  const Calls restore = {"clear_wallpaper", "changed_resolutions",
                         "change_resolution HDMI-1 1920 1080", "clear_changed_resolutions"};
  auto join = [](Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<AuthedConn> staying;
    AuthedConn leaving;
    Calls calls;
    bool thread;         // a portal close thread starts
    std::size_t closes;  // and closes the portal session
  } cases[] = {
      {"a human's remote desktop while an agent's stays",
       {record(1, kTypeRemoteDesktop, true)},
       record(2, kTypeRemoteDesktop),
       join(join({"remove_codec_preferences 2", "video_quality_on_connection_close 2",
                  "set_connection_flag 2 false"},
                 restore),
            {"has_portal_session", "remove_whiteboard_item 2-cursor"}),
       true,
       0},
      {"an agent's remote desktop while a human's stays",
       {record(2, kTypeRemoteDesktop)},
       record(1, kTypeRemoteDesktop, true),
       {"remove_codec_preferences 1", "video_quality_on_connection_close 1",
        "set_connection_flag 1 false", "remove_whiteboard_item 1-cursor"},
       false,
       0},
      {"a file transfer with no interactive session left",
       {record(4, kTypeViewCamera), record(5, kTypePortForward)},
       record(3, kTypeFileTransfer),
       join(join({"set_connection_flag 3 false"}, restore), {"remove_whiteboard_item 3-cursor"}),
       false,
       0},
      {"the last remote desktop",
       {record(8, kTypeTerminal)},
       record(7, kTypeRemoteDesktop),
       join(join({"remove_codec_preferences 7", "video_quality_on_connection_close 7",
                  "set_connection_flag 7 false"},
                 restore),
            {"has_portal_session", "remove_whiteboard_item 7-cursor"}),
       true,
       1},
      {"a camera view with only agents left",
       {record(9, kTypeRemoteDesktop, true)},
       record(6, kTypeViewCamera),
       join(join({"remove_codec_preferences 6", "video_quality_on_connection_close 6",
                  "set_connection_flag 6 false"},
                 restore),
            {"has_portal_session", "remove_whiteboard_item 6-cursor"}),
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeSessionTeardown>();
    fake->set_portal_session(true);
    fake->set_resolutions({{"HDMI-1", 1920, 1080}});
    std::vector<AuthedConnGuard> staying;
    for (const AuthedConn& r : c.staying) staying.emplace_back(r, fake, registries_);
    { AuthedConnGuard leaving(c.leaving, fake, registries_); }
    EXPECT_EQ(registries_->portal_close.join(), c.thread);
    // The close thread's own call lands in the list whenever that thread runs: it is counted
    // below, not placed.
    Calls calls = fake->take_calls();
    std::erase(calls, "close_portal_session");
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(fake->portal_closes(), c.closes);
    if (c.closes) {
      EXPECT_EQ(fake->portal_close_thread_name(), "portal-session-");
    }
    EXPECT_EQ(list_size(), c.staying.size());
    staying.clear();
    registries_->portal_close.join();
  }
}

TEST_F(AuthedConnTest, EveryResolutionIsRestoredAndTheTableEmptiedWhateverFails) {
  fake_->set_resolutions({{"DP-1", 1920, 1080}, {"HDMI-2", 800, 600}});
  fake_->fail_resolution("DP-1", "xrandr failed");
  { AuthedConnGuard guard(record(1, kTypeRemoteDesktop), fake_, registries_); }
  EXPECT_TRUE(fake_->resolutions().empty());
  auto lines = LogCapture::get().take();
  std::erase_if(lines,
                [](const std::string& l) { return l.find("esolution") == std::string::npos; });
  EXPECT_EQ(lines, (Calls{"Restore resolution of display 'DP-1' to (1920, 1080)",
                          "Failed to restore resolution of display 'DP-1' to (1920,1080): xrandr "
                          "failed",
                          "Restore resolution of display 'HDMI-2' to (800, 600)"}));
  // An empty table: nothing to say.
  { AuthedConnGuard guard(record(2, kTypeRemoteDesktop), fake_, registries_); }
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "esolution"), 0u);
}

TEST_F(AuthedConnTest, TwoGuardsEndingBackToBackStartOnePortalClose) {
  fake_->set_portal_session(true);
  fake_->hold_portal_close();
  AuthedConnGuard human(record(1, kTypeRemoteDesktop), fake_, registries_);
  AuthedConnGuard camera(record(2, kTypeViewCamera), fake_, registries_);
  human = AuthedConnGuard(record(3, kTypePortForward), fake_, registries_);
  ASSERT_TRUE(fake_->wait_for_portal_close_started(1, 10s));
  camera = AuthedConnGuard(record(4, kTypeFileTransfer), fake_, registries_);
  EXPECT_EQ(LogCapture::count(fake_->calls(), "has_portal_session"), 2u);
  fake_->release_portal_close();
  EXPECT_TRUE(registries_->portal_close.join());
  EXPECT_EQ(fake_->portal_closes(), 1u);

  // Once that thread has finished, the next end starts a new one.
  { AuthedConnGuard again(record(5, kTypeViewCamera), fake_, registries_); }
  ASSERT_TRUE(fake_->wait_for_portal_close_started(2, 10s));
  { AuthedConnGuard again(record(6, kTypeViewCamera), fake_, registries_); }
  EXPECT_TRUE(registries_->portal_close.join());
  EXPECT_GE(fake_->portal_closes(), 2u);
}

TEST_F(AuthedConnTest, PortalCloseSpawnFailuresAreLoggedOncePerMinuteWithTheirCount) {
  base::FakeClock clock;
  vqz_common::runtime::RateLimitGate gate(60s, clock);
  auto fail = [&] {
    log_portal_close_spawn_failure("Resource temporarily unavailable", gate);
    return LogCapture::get().take();
  };
  EXPECT_EQ(fail(),
            Calls{"Failed to spawn the portal session close: Resource temporarily unavailable"});
  clock.advance(30s);
  EXPECT_TRUE(fail().empty());
  clock.advance(29s);
  EXPECT_TRUE(fail().empty());
  clock.advance(2s);
  EXPECT_EQ(
      fail(),
      Calls{"Failed to spawn the portal session close: Resource temporarily unavailable (x3)"});
  clock.advance(61s);
  EXPECT_EQ(fail(),
            Calls{"Failed to spawn the portal session close: Resource temporarily unavailable"});
}

TEST_F(AuthedConnTest, RecentSessionRemovalRule) {
  const SessionKey key{"123456789", "alice", 77};
  struct Case {
    const char* what;
    std::vector<AuthedConn> list;
    std::int32_t conn_id;
    bool removed;
  } cases[] = {
      {"a remote desktop removes its session even beside another",
       {record(1, kTypeRemoteDesktop), record(2, kTypeRemoteDesktop)},
       1,
       true},
      {"a file transfer beside a remote desktop of its session keeps it",
       {record(1, kTypeFileTransfer), record(2, kTypeRemoteDesktop)},
       1,
       false},
      {"an agent's remote desktop counts as one",
       {record(1, kTypeTerminal), record(2, kTypeRemoteDesktop, true)},
       1,
       false},
      {"a remote desktop of another name does not keep it",
       {record(1, kTypePortForward), record(2, kTypeRemoteDesktop, false, "123456789", "bob")},
       1,
       true},
      {"nor one of another session id",
       {record(1, kTypeViewCamera), record(2, kTypeRemoteDesktop, false, "123456789", "alice", 78)},
       1,
       true},
      {"nor of another peer",
       {record(1, kTypeViewCamera), record(2, kTypeRemoteDesktop, false, "987654321")},
       1,
       true},
      {"a file transfer alone", {record(1, kTypeFileTransfer)}, 1, true},
      {"a connection no longer listed", {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registries_->authed_conns.lock().conns = c.list;
    registries_->recent_sessions.lock().sessions[key].last_activity =
        std::make_shared<ActivityHolder>(std::chrono::steady_clock::now());
    LogCapture::get().take();
    remove_session_if_last_duplication(*registries_, c.conn_id, key);
    EXPECT_EQ(registries_->recent_sessions.lock().sessions.contains(key), !c.removed);
    EXPECT_EQ(LogCapture::get().take(),
              Calls{c.removed ? "remove session" : "skip remove session"});
    registries_->authed_conns.lock().conns.clear();
    registries_->recent_sessions.lock().sessions.clear();
  }
  // A key the registry does not hold: nothing happens, nothing is logged.
  registries_->recent_sessions.lock().sessions[SessionKey{"1", "x", 1}] = {};
  remove_session_if_last_duplication(*registries_, 1, key);
  EXPECT_EQ(registries_->recent_sessions.lock().sessions.size(), 1u);
  EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST_F(AuthedConnTest, GuardsOnManyThreadsLeaveAnEmptyListAndAZeroPair) {
  fake_->set_portal_session(true);
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    std::mt19937 random(1);
    while (!stop.load()) {
      {
        auto registry = registries_->recent_sessions.lock();
        registry.sessions[SessionKey{"123456789", "alice", random() % 4}] = {};
      }
      remove_session_if_last_duplication(*registries_, static_cast<std::int32_t>(random() % 1000),
                                         SessionKey{"123456789", "alice", random() % 4});
      auto counts = authed_conn_counts(registries_->authed_conns);
      EXPECT_LE(counts.remote, counts.all);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<AuthedConnGuard> held;
      for (int i = 0; i < kRounds; ++i) {
        const auto id = static_cast<std::int32_t>(t * kRounds + i);
        held.emplace_back(record(id, static_cast<std::uint8_t>(i % 5), i % 3 == 0, "123456789",
                                 "alice", static_cast<std::uint64_t>(i % 4)),
                          fake_, registries_);
        if (i % 2) held.erase(held.begin());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  stop = true;
  remover.join();
  registries_->portal_close.join();
  EXPECT_EQ(list_size(), 0u);
  EXPECT_EQ(authed_conn_counts(registries_->authed_conns), (WakeLockUpdate{0, 0}));
  EXPECT_EQ(LogCapture::count(fake_->calls(), "remove_whiteboard_item"),
            static_cast<std::size_t>(kThreads * kRounds));
}

TEST_F(AuthedConnTest, TheProgramsTeardownSaysOnceWhatIsNotBuiltAndChangesNothing) {
  auto program = std::make_shared<interfaces::ProgramSessionTeardown>();
  for (int i = 0; i < 2; ++i) {
    AuthedConnGuard guard(record(i, kTypeRemoteDesktop), program, registries_);
  }
  EXPECT_FALSE(registries_->portal_close.join());
  const auto lines = LogCapture::get().take();
  for (const char* facility : {"codec negotiation", "video quality state", "input service",
                               "changed-resolution table", "portal session"})
    EXPECT_EQ(LogCapture::count(lines, std::string(facility) + " is not built in this program yet"),
              1u)
        << facility;
  EXPECT_EQ(LogCapture::count(lines, "esolution of display"), 0u);
  // The wallpaper holder is the platform's: it held nothing, so nothing was put back.
  EXPECT_EQ(LogCapture::count(lines, "wallpaper"), 0u);
  EXPECT_FALSE(platform::linux::program_wallpaper_holder().holds());
}

// The program's logon host takes the wallpaper away; it comes back once the last interactive
// session has ended, through the program's teardown.
TEST_F(AuthedConnTest, TheWallpaperRemovedAtLogonComesBackAfterTheLastSession) {
  auto background = platform::linux::KeyfileBackground::start();
  ASSERT_TRUE(background) << background.error().message();
  auto& settings = platform::linux::desktop_wallpaper_settings();
  ASSERT_TRUE(settings.set_wallpaper("file:///home/ann/beach.png"));
  static ipc::SystemDesktopSessionSource desktop;
  interfaces::ProgramLogonHost host(interfaces::AgentActivity{}, desktop);
  auto program = std::make_shared<interfaces::ProgramSessionTeardown>();
  {
    AuthedConnGuard first(record(1, kTypeRemoteDesktop), program, registries_);
    host.remove_wallpaper();
    AuthedConnGuard second(record(2, kTypeRemoteDesktop), program, registries_);
    host.remove_wallpaper();
    EXPECT_EQ(settings.wallpaper(), "");
    { AuthedConnGuard gone(std::move(first)); }
    EXPECT_EQ(settings.wallpaper(), "");  // the second session still runs
  }
  EXPECT_EQ(settings.wallpaper(), "file:///home/ann/beach.png");
  EXPECT_EQ(settings.dark_wallpaper().value(),
            platform::linux::KeyfileBackground::kDefaultDarkPicture);
  EXPECT_FALSE(platform::linux::program_wallpaper_holder().holds());
}

TEST_F(AuthedConnTest, TheWakeLockIsHeldFromTheFirstGuardToTheLast) {
  vqz_common::config::override_settings().erase("keep-awake-during-incoming-sessions");
  auto buses = platform::linux::PrivateBuses::start();
  ASSERT_TRUE(buses) << buses.error().message();
  using platform::linux::FakeDbusService;
  auto logind = FakeDbusService::start((*buses)->system_address(), "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       platform::linux::logind_methods());
  auto saver = FakeDbusService::start((*buses)->session_address(), "org.freedesktop.ScreenSaver",
                                      "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                      platform::linux::screensaver_methods());
  ASSERT_TRUE(logind && saver);
  (*logind)->set_answer("Inhibit", {FakeDbusService::Answer::kValue, "(handle 0,)", true});
  (*saver)->set_answer("Inhibit", {FakeDbusService::Answer::kValue, "(uint32 5,)"});
  {
    AuthedConnGuard a(record(1, kTypeRemoteDesktop), fake_, registries_);
    AuthedConnGuard b(record(2, kTypeFileTransfer), fake_, registries_);
    ASSERT_TRUE((*saver)->wait_for_calls(1, 10s));
    EXPECT_EQ((*logind)->held_descriptors(), 1u);
    a = AuthedConnGuard(record(3, kTypeTerminal), fake_, registries_);
    EXPECT_EQ(authed_conn_counts(registries_->authed_conns), (WakeLockUpdate{2, 0}));
  }
  EXPECT_EQ(authed_conn_counts(registries_->authed_conns), (WakeLockUpdate{0, 0}));
  // The pair (0, 0) that the last guard sent released the lock.
  EXPECT_TRUE((*logind)->wait_for_held_descriptors(0, 10s));
  EXPECT_TRUE((*saver)->wait_for_calls(2, 10s));
  EXPECT_EQ((*saver)->method_names(), (Calls{"Inhibit", "UnInhibit"}));
  EXPECT_EQ((*logind)->calls().size(), 1u);
}

}  // namespace
}  // namespace libquorvane::server::connection::raii

// ctest-label: integration
#include "src/server/connection/wakelock.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/wakelock_test_support.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using vqz_common::log::LogCapture;

constexpr const char* kOption = "keep-awake-during-incoming-sessions";

// The wake-lock thread on a channel of the test's own; finish() closes the channel and waits,
// so every update sent before has been handled.
class ThreadRun {
 public:
  ThreadRun() {
    auto channel = vqz_common::runtime::make_unbounded_channel<WakeLockUpdate>(
        boost::asio::any_io_executor(boost::asio::system_executor()));
    sender_ = std::move(channel.sender);
    thread_ = std::thread(wakelock_thread, std::move(channel.receiver), std::ref(decision_));
  }
  ~ThreadRun() { finish(); }
  void send(std::uint64_t all, std::uint64_t remote) { ASSERT_TRUE(sender_.send({all, remote})); }
  void finish() {
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }
  const KeepAwakeDecisionState& decision() const { return decision_; }

 private:
  KeepAwakeDecisionState decision_;
  vqz_common::runtime::ChannelSender<WakeLockUpdate> sender_;
  std::thread thread_;
};

// The wake-lock's lines, in order.
std::vector<std::string> wakelock_lines() {
  std::vector<std::string> lines;
  for (auto& line : LogCapture::get().take())
    if (line.find("wakelock") != std::string::npos) lines.push_back(line);
  return lines;
}

void expect_prefixes(const std::vector<std::string>& lines,
                     const std::vector<std::string>& prefixes) {
  ASSERT_EQ(lines.size(), prefixes.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, prefixes[i].size()), prefixes[i]) << lines[i];
}

class WakeLockTest : public testing::InhibitorBusTest {
 protected:
  void SetUp() override {
    InhibitorBusTest::SetUp();
    LogCapture::get().take();
  }
};

TEST_F(WakeLockTest, HoldsEveryInhibitorFromTheFirstSessionToTheLastAndOnlyThen) {
  auto login = logind();
  auto saver = screensaver();
  auto session = gnome();
  auto power = power_manager();
  ASSERT_TRUE(login && saver && session && power);
  ThreadRun run;
  run.send(1, 1);
  ASSERT_TRUE(session->wait_for_calls(1, 10s));
  EXPECT_EQ(login->held_descriptors(), 1u);
  EXPECT_EQ(run.decision().get(), KeepAwakeDecision::kOn);
  // Held and still wanted: the counts change nothing.
  run.send(2, 1);
  run.send(1, 0);
  // The last connection went.
  run.send(0, 0);
  run.send(3, 0);
  run.finish();

  const std::string app = vqz_common::config::app_name();
  EXPECT_EQ(login->calls().size(), 2u);
  EXPECT_EQ(login->calls()[0].args, "('idle', '" + app + "', 'incoming session', 'block')");
  EXPECT_TRUE(login->wait_for_held_descriptors(0, 5s));
  EXPECT_EQ(saver->method_names(),
            (std::vector<std::string>{"Inhibit", "UnInhibit", "Inhibit", "UnInhibit"}));
  EXPECT_EQ(session->method_names(),
            (std::vector<std::string>{"Inhibit", "Uninhibit", "Inhibit", "Uninhibit"}));
  EXPECT_EQ(session->calls()[0].args, "('" + app + "', 0, 'incoming session', 8)");
  EXPECT_EQ(session->calls()[1].args, "(7,)");
  EXPECT_TRUE(power->calls().empty());
  EXPECT_EQ(wakelock_lines(), (std::vector<std::string>{
                                  "new wakelock, require display on: true",
                                  "wakelock: holding a org.gnome.SessionManager idle inhibit "
                                  "(cookie 7)",
                                  "drop wakelock",
                                  "new wakelock, require display on: true",
                                  "wakelock: holding a org.gnome.SessionManager idle inhibit "
                                  "(cookie 7)",
                                  "wakelock receive error: receiving on a closed channel",
                              }));
}

TEST_F(WakeLockTest, DegradesToWhatTheDesktopOffers) {
  const std::string could_not = "wakelock: the keep-awake facility could not take the display";
  const std::string nor_idle = "wakelock: the logind idle/sleep inhibit did not come back either (";
  const std::string none =
      "wakelock: no session idle inhibitor answered, so the compositor may "
      "still blank this screen (org.gnome.SessionManager: ";
  struct Case {
    const char* desktop;
    bool logind, screensaver;
    enum { kAbsent, kCookie, kRefuses, kWrongType } gnome;
    bool power;
    std::vector<std::string> lines;  // prefixes, after "new wakelock ..."
    std::size_t descriptors;         // logind locks held while the wake lock is
  } cases[] = {
      {"logind without a screen saver, power manager",
       true,
       false,
       Case::kAbsent,
       true,
       {could_not, "wakelock: holding a org.freedesktop.PowerManagement idle inhibit (cookie 9)"},
       1},
      {"screen saver only",
       false,
       true,
       Case::kCookie,
       false,
       {could_not, nor_idle,
        "wakelock: holding a org.gnome.SessionManager idle inhibit (cookie 7)"},
       0},
      {"session manager refuses, power manager grants",
       true,
       true,
       Case::kRefuses,
       true,
       {"wakelock: holding a org.freedesktop.PowerManagement idle inhibit (cookie 9)"},
       1},
      {"session manager answers a text",
       true,
       true,
       Case::kWrongType,
       false,
       {none + "the reply's first value is of type s, not u; org.freedesktop.PowerManagement: "},
       1},
      {"nothing at all", false, false, Case::kAbsent, false, {could_not, nor_idle, none}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    auto login = c.logind ? logind() : nullptr;
    auto saver = c.screensaver ? screensaver() : nullptr;
    std::unique_ptr<FakeDbusService> session;
    if (c.gnome == Case::kCookie) session = gnome();
    if (c.gnome == Case::kRefuses)
      session = gnome("u", Answer{Answer::kError, "", false,
                                  "org.freedesktop.DBus.Error.AccessDenied", "no inhibit"});
    if (c.gnome == Case::kWrongType) session = gnome("s", Answer{Answer::kValue, "('x',)"});
    auto power = c.power ? power_manager() : nullptr;
    LogCapture::get().take();
    {
      ThreadRun run;
      run.send(1, 1);
      run.send(2, 2);
      if (login) {
        ASSERT_TRUE(login->wait_for_calls(c.screensaver ? 1 : 2, 10s));
        EXPECT_TRUE(login->wait_for_held_descriptors(c.descriptors, 5s));
      }
      run.send(0, 0);
    }
    auto lines = wakelock_lines();
    std::vector<std::string> prefixes = {"new wakelock, require display on: true"};
    prefixes.insert(prefixes.end(), c.lines.begin(), c.lines.end());
    prefixes.push_back("drop wakelock");
    prefixes.push_back("wakelock receive error: ");
    expect_prefixes(lines, prefixes);
    if (login) {
      EXPECT_TRUE(login->wait_for_held_descriptors(0, 5s));
    }
    if (c.gnome == Case::kRefuses) {
      EXPECT_EQ(session->method_names(), (std::vector<std::string>{"Inhibit"}));
    }
    if (power && c.gnome != Case::kWrongType) {
      // The service that granted the inhibit is the one that releases it.
      EXPECT_EQ(power->method_names(), (std::vector<std::string>{"Inhibit", "UnInhibit"}));
      EXPECT_EQ(power->calls()[1].args, "(9,)");
    }
  }
}

TEST_F(WakeLockTest, WithoutASessionBusTheLockIsHeldWithWhatLogindGave) {
  auto login = logind();
  ASSERT_TRUE(login);
  test_support::ScopedEnv no_session(
      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  {
    ThreadRun run;
    run.send(1, 1);
    ASSERT_TRUE(login->wait_for_calls(2, 10s));
    EXPECT_TRUE(login->wait_for_held_descriptors(1, 5s));
  }
  expect_prefixes(wakelock_lines(), {"new wakelock, require display on: true",
                                     "wakelock: the keep-awake facility could not take the display",
                                     "wakelock: no session bus for the idle inhibit fallback (",
                                     "wakelock receive error: "});
  EXPECT_TRUE(login->wait_for_held_descriptors(0, 5s));
}

// The record starts its thread with the first update; ending the record (a test's registries
// end with the test) waits for the thread, which has released what it held by then.
TEST_F(WakeLockTest, TheRecordsThreadStartsWithTheFirstUpdateAndEndsWithTheRecord) {
  auto login = logind();
  auto saver = screensaver();
  ASSERT_TRUE(login && saver);
  {
    WakeLockThread wakelock;
    EXPECT_EQ(wakelock.decision(), KeepAwakeDecision::kUnset);
    EXPECT_TRUE(wakelock.decision_differs(true));
    ASSERT_TRUE(wakelock.send({1, 1}));
    ASSERT_TRUE(saver->wait_for_calls(1, 10s));
    EXPECT_TRUE(login->wait_for_held_descriptors(1, 5s));
    EXPECT_EQ(wakelock.decision(), KeepAwakeDecision::kOn);
    EXPECT_FALSE(wakelock.decision_differs(true));
    // Still held when the record ends.
    ASSERT_TRUE(wakelock.send({2, 1}));
  }
  // The thread has returned: its release is already done.
  EXPECT_EQ(saver->method_names(), (std::vector<std::string>{"Inhibit", "UnInhibit"}));
  EXPECT_TRUE(login->wait_for_held_descriptors(0, 5s));
  EXPECT_EQ(login->calls().size(), 1u);
  EXPECT_EQ(LogCapture::count(wakelock_lines(), "new wakelock"), 1u);
}

TEST_F(WakeLockTest, OptionNReleasesTheHeldLockOnceAndTakesNone) {
  auto login = logind();
  auto saver = screensaver();
  auto session = gnome();
  ASSERT_TRUE(login && saver && session);
  ThreadRun run;
  run.send(1, 1);
  ASSERT_TRUE(session->wait_for_calls(1, 10s));
  EXPECT_FALSE(run.decision().differs(true));
  EXPECT_TRUE(run.decision().differs(false));
  vqz_common::config::override_settings().insert(kOption, "N");
  run.send(2, 1);
  run.send(3, 1);
  run.send(0, 0);
  run.send(1, 1);
  run.finish();
  EXPECT_EQ(run.decision().get(), KeepAwakeDecision::kOff);
  EXPECT_FALSE(run.decision().differs(false));
  EXPECT_TRUE(run.decision().differs(true));
  EXPECT_EQ(login->calls().size(), 1u);
  EXPECT_TRUE(login->wait_for_held_descriptors(0, 5s));
  EXPECT_EQ(session->method_names(), (std::vector<std::string>{"Inhibit", "Uninhibit"}));
  const auto lines = wakelock_lines();
  EXPECT_EQ(LogCapture::count(lines, "drop wakelock"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "new wakelock"), 1u);
}

TEST_F(WakeLockTest, AnEmptyLockCountsAsHeldUntilReleased) {
  ThreadRun run;
  run.send(1, 1);
  run.send(2, 1);
  run.send(5, 0);
  run.send(0, 0);
  run.send(0, 0);
  run.send(1, 0);
  run.finish();
  const auto lines = wakelock_lines();
  EXPECT_EQ(LogCapture::count(lines, "new wakelock"), 2u);
  EXPECT_EQ(LogCapture::count(lines, "drop wakelock"), 1u);
  EXPECT_EQ(lines.back(), "wakelock receive error: receiving on a closed channel");
}

}  // namespace
}  // namespace libquorvane::server::connection

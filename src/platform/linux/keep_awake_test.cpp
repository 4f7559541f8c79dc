// ctest-label: integration
#include "src/platform/linux/keep_awake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "src/platform/linux/fake_dbus_service.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

using namespace std::chrono_literals;
using Answer = FakeDbusService::Answer;

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateBuses::start();
    ASSERT_TRUE(started) << started.error().message();
    buses_ = std::move(*started);
  }
  std::unique_ptr<FakeDbusService> start_logind() {
    auto s = FakeDbusService::start(buses_->system_address(), "org.freedesktop.login1",
                                    "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    logind_methods());
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->set_answer("Inhibit", Answer{Answer::kValue, "(handle 0,)", true});
    return std::move(*s);
  }
  std::unique_ptr<FakeDbusService> start_screensaver() {
    auto s = FakeDbusService::start(buses_->session_address(), "org.freedesktop.ScreenSaver",
                                    "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                    screensaver_methods());
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->set_answer("Inhibit", Answer{Answer::kValue, "(uint32 41,)"});
    return std::move(*s);
  }

  std::unique_ptr<PrivateBuses> buses_;
};

TEST_F(KeepAwakeTest, HoldsBothInhibitorsWhileTheHandleLivesAndReleasesThemAtItsEnd) {
  auto logind = start_logind();
  auto screensaver = start_screensaver();
  ASSERT_TRUE(logind && screensaver);
  {
    auto lock = keep_awake({.display = true, .idle = true, .app_name = "Pelvantor"});
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->holds_logind_inhibit());
    EXPECT_TRUE(lock->holds_screensaver_inhibit());
    ASSERT_EQ(logind->calls().size(), 1u);
    EXPECT_EQ(logind->calls()[0].args, "('idle', 'Pelvantor', 'incoming session', 'block')");
    EXPECT_EQ(screensaver->calls()[0].args, "('Pelvantor', 'incoming session')");
    EXPECT_EQ(logind->held_descriptors(), 1u);
    // Moving the handle moves the inhibitors, it does not release them.
    auto moved = std::move(*lock);
    EXPECT_EQ(logind->held_descriptors(), 1u);
    EXPECT_EQ(screensaver->method_names(), (std::vector<std::string>{"Inhibit"}));
  }
  EXPECT_TRUE(logind->wait_for_held_descriptors(0, 5s));
  ASSERT_TRUE(screensaver->wait_for_calls(2, 5s));
  EXPECT_EQ(screensaver->calls()[1].method, "UnInhibit");
  EXPECT_EQ(screensaver->calls()[1].args, "(41,)");
}

TEST_F(KeepAwakeTest, AsksLogindForWhatTheSwitchesSay) {
  auto logind = start_logind();
  ASSERT_TRUE(logind);
  struct Case {
    bool idle, sleep;
    const char* what;
  } cases[] = {{true, false, "idle"}, {false, true, "sleep"}, {true, true, "idle:sleep"}};
  for (const Case& c : cases) {
    auto lock = keep_awake({.idle = c.idle, .sleep = c.sleep, .reason = "r", .app_name = "a"});
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(lock->holds_screensaver_inhibit());
    EXPECT_EQ(logind->calls().back().args, std::string("('") + c.what + "', 'a', 'r', 'block')");
  }
  EXPECT_TRUE(logind->wait_for_held_descriptors(0, 5s));
}

TEST_F(KeepAwakeTest, FailsCleanlyAndHoldsNothingWhenAPartIsMissing) {
  // Display wanted but no screen saver: the logind lock that was taken goes again.
  auto logind = start_logind();
  ASSERT_TRUE(logind);
  auto lock = keep_awake({.display = true, .idle = true});
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("screen-saver Inhibit failed: "), std::string::npos)
      << lock.error().message();
  EXPECT_TRUE(logind->wait_for_held_descriptors(0, 5s));

  // logind refuses, answers without a descriptor, or does not answer at all.
  logind->set_answer("Inhibit", Answer{Answer::kError, "", false,
                                       "org.freedesktop.DBus.Error.AccessDenied", "not allowed"});
  lock = keep_awake({.idle = true});
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("not allowed"), std::string::npos);

  logind->set_answer("Inhibit", Answer{Answer::kValue, "(handle 0,)", false});
  lock = keep_awake({.idle = true});
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "logind Inhibit answered without a descriptor");

  logind->set_answer("Inhibit", Answer{Answer::kSilent});
  auto asked = std::chrono::steady_clock::now();
  lock = keep_awake({.idle = true, .timeout = 300ms});
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), base::ErrorKind::kTimeout) << lock.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

TEST_F(KeepAwakeTest, WithoutLogindOrAnyBusTheRequestFailsAtOnce) {
  auto screensaver = start_screensaver();
  ASSERT_TRUE(screensaver);
  auto lock = keep_awake({.display = true, .idle = true});
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("logind Inhibit failed: "), std::string::npos);
  EXPECT_TRUE(screensaver->calls().empty());

  // The screen saver alone serves a display-only request.
  lock = keep_awake({.display = true});
  ASSERT_TRUE(lock) << lock.error().message();

  test_support::ScopedEnv no_bus(std::map<std::string, std::string>{
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  auto without = keep_awake({.idle = true});
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().message().find("no system bus for logind: "), std::string::npos);
  without = keep_awake({.display = true});
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().message().find("no session bus for the screen saver: "),
            std::string::npos);
  EXPECT_FALSE(keep_awake({}));
}

TEST_F(KeepAwakeTest, ABusThatNeverAnswersTheHandshakeTimesOut) {
  // A socket that takes the connection but never says a word.
  test_support::TempDir dir;
  const std::string path = (dir.path() / "silent").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  test_support::ScopedEnv silent(
      std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path}});
  for (int i = 0; i < 3; ++i) {
    auto asked = std::chrono::steady_clock::now();
    auto lock = keep_awake({.idle = true, .timeout = 200ms});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), base::ErrorKind::kTimeout) << lock.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  }
  ::close(listener);
}

TEST_F(KeepAwakeTest, ExhaustedDescriptorsGiveAnErrorNotAnAbort) {
  // The child is forked before the stand-in logind starts its threads (a child forked while one
  // of them held the allocator's lock would wait for it for ever) and asks once a byte on `go`
  // tells it that logind serves.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(5);
    ::close(go[0]);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    // Room for two more descriptors only.
    rlimit limit{static_cast<rlim_t>(highest + 3), static_cast<rlim_t>(highest + 3)};
    for (int fd = 0; fd <= highest; ++fd)
      if (::fcntl(fd, F_GETFD) < 0) ::dup2(0, fd);  // fill the holes below the limit
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    const std::string kExpected =
        "no system bus for logind: no file descriptors left for a bus connection";
    auto lock = keep_awake({.idle = true});
    if (lock || lock.error().message() != kExpected)
      ::dprintf(2, "answer: %s\n", lock ? "a lock" : lock.error().message().c_str());
    ::_exit(!lock && lock.error().message() == kExpected ? 0 : 1);
  }
  ::close(go[0]);
  auto logind = start_logind();
  // Without logind the child sees the end of the pipe instead and gives up.
  if (logind) {
    EXPECT_EQ(::write(go[1], "g", 1), 1);
  }
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(logind);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KeepAwakeTest, WithoutASessionBusAddressNothingIsStarted) {
  test_support::TempDir runtime;
  test_support::ScopedEnv none(
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.path().string()}},
      {"DBUS_SESSION_BUS_ADDRESS"});
  auto bus = DbusConnection::open_session_bus(3s);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().kind(), base::ErrorKind::kNotFound);
}

TEST_F(KeepAwakeTest, DbusCallsRefuseTextThatIsNotUtf8) {
  auto bus = DbusConnection::open_session_bus(3s);
  ASSERT_TRUE(bus) << bus.error().message();
  auto reply = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", {std::string("\xff\xfe")}, 3s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::kInvalidData);
  reply = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", {std::string("org.example.None")}, 3s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->values.size(), 1u);
  EXPECT_EQ(reply->values[0], DbusValue(DbusOther{"b"}));
}

}  // namespace
}  // namespace libquorvane::platform::linux

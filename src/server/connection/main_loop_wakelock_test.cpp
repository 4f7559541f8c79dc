// ctest-label: integration
// The keep-awake option of an open session, as a running connection applies it: its once-a-second
// tick asks the server's wake-lock thread again when the option differs from what the thread
// last applied. The inhibitors are recording services on private buses; time is virtual.

#include <gtest/gtest.h>

#include <thread>

#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/platform/linux/fake_dbus_service.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/wakelock.h"
#include "src/server/interfaces/fake_session_teardown.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using platform::linux::FakeDbusService;
using Answer = FakeDbusService::Answer;
using testing::ConnectionHarness;
using vqz_common::log::LogCapture;

constexpr const char* kOption = "keep-awake-during-incoming-sessions";

class MainLoopWakeLockTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    auto buses = platform::linux::PrivateBuses::start();
    ASSERT_TRUE(buses) << buses.error().message();
    buses_ = std::move(*buses);
    auto login = FakeDbusService::start(buses_->system_address(), "org.freedesktop.login1",
                                        "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        platform::linux::logind_methods());
    ASSERT_TRUE(login) << login.error().message();
    logind_ = std::move(*login);
    logind_->set_answer("Inhibit", Answer{Answer::kValue, "(handle 0,)", true});
    auto saver = FakeDbusService::start(
        buses_->session_address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", platform::linux::screensaver_methods());
    ASSERT_TRUE(saver) << saver.error().message();
    screensaver_ = std::move(*saver);
    screensaver_->set_answer("Inhibit", Answer{Answer::kValue, "(uint32 3,)"});
    auto gnome = FakeDbusService::start(buses_->session_address(), "org.gnome.SessionManager",
                                        "/org/gnome/SessionManager", "org.gnome.SessionManager",
                                        platform::linux::gnome_session_methods());
    ASSERT_TRUE(gnome) << gnome.error().message();
    gnome_ = std::move(*gnome);
    gnome_->set_answer("Inhibit", Answer{Answer::kValue, "(uint32 7,)"});
    LogCapture::get().clear();
  }

  std::unique_ptr<platform::linux::PrivateBuses> buses_;
  std::unique_ptr<FakeDbusService> logind_;
  std::unique_ptr<FakeDbusService> screensaver_;
  std::unique_ptr<FakeDbusService> gnome_;
};

TEST_F(MainLoopWakeLockTest, SwitchingTheOptionOffMidSessionReleasesAtTheNextSecondTick) {
  ConnectionHarness h;
  auto teardown = std::make_shared<interfaces::FakeSessionTeardown>();
  h.handlers->set_on_message([&](Connection& conn, const vqz::Message& m) {
    if (m.has_login_request() && !conn.authed_guard) {
      conn.authorized = true;
      conn.authorized_type = raii::kTypeRemoteDesktop;
      raii::AuthedConn record;
      record.peer_id = "123456789";
      record.name = "peer";
      record.conn_id = conn.id;
      record.conn_type = raii::kTypeRemoteDesktop;
      conn.authed_guard.emplace(std::move(record), teardown, conn.deps.registries);
    }
    return true;
  });
  h.start();
  ASSERT_TRUE(h.receive());
  vqz::Message login;
  login.mut_login_request().my_id = "123456789";
  login.mut_login_request().version = "1.4.0";
  ASSERT_TRUE(h.send(login));

  // The session takes the lock with every inhibitor on offer.
  ASSERT_TRUE(logind_->wait_for_held_descriptors(1, 10s));
  ASSERT_TRUE(gnome_->wait_for_calls(1, 10s));
  // The thread's applied decision, waited for in real time.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return h.registries->wakelock.decision() == KeepAwakeDecision::kOn; }, 10s));
  // Ticks with the option unchanged ask nothing more of the thread.
  h.advance(3s);
  h.on_strand([] {});

  vqz_common::config::override_settings().insert(kOption, "N");
  h.set_option(kOption, "N");
  // Nothing else tells the thread: until the connection's next second tick the lock stays.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.registries->wakelock.decision(), KeepAwakeDecision::kOn);
  EXPECT_EQ(logind_->held_descriptors(), 1u);
  EXPECT_EQ(gnome_->method_names(), (std::vector<std::string>{"Inhibit"}));

  h.advance(1s, 1s);
  ASSERT_TRUE(test_support::wait_until(
      [&] { return h.registries->wakelock.decision() == KeepAwakeDecision::kOff; }, 10s));
  EXPECT_TRUE(logind_->wait_for_held_descriptors(0, 10s));
  ASSERT_TRUE(gnome_->wait_for_calls(2, 10s));
  EXPECT_EQ(gnome_->method_names(), (std::vector<std::string>{"Inhibit", "Uninhibit"}));
  EXPECT_EQ(screensaver_->method_names(), (std::vector<std::string>{"Inhibit", "UnInhibit"}));

  // Further ticks find the decision applied and take nothing again.
  h.advance(3s);
  h.on_strand([] {});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logind_->calls().size(), 1u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "drop wakelock"), 1u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "new wakelock"), 1u);

  h.close_peer();
  EXPECT_TRUE(h.wait_done());
}

}  // namespace
}  // namespace libquorvane::server::connection

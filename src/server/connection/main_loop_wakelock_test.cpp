// ctest-label: integration
// The keep-awake option of an open session, as a running connection applies it: its once-a-second
// tick asks the server's wake-lock thread again when the option differs from what the thread
// last applied. The inhibitors are recording services on private buses; time is virtual.

#include <gtest/gtest.h>

#include <thread>

#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/wakelock.h"
#include "src/server/connection/wakelock_test_support.h"
#include "src/server/interfaces/fake_session_teardown.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using vqz_common::log::LogCapture;

constexpr const char* kOption = "keep-awake-during-incoming-sessions";

class MainLoopWakeLockTest : public testing::InhibitorBusTest {
 protected:
  void SetUp() override {
    InhibitorBusTest::SetUp();
    if (HasFatalFailure()) return;
    logind_ = logind();
    ASSERT_TRUE(logind_);
    screensaver_ = screensaver();
    ASSERT_TRUE(screensaver_);
    gnome_ = gnome();
    ASSERT_TRUE(gnome_);
    LogCapture::get().clear();
  }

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

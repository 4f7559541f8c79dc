// ctest-label: integration
// The desktop's own portal (xdg-desktop-portal with its wlroots back-end) on headless sway.
#include <gtest/gtest.h>

#include <thread>

#include "libs/base/process.h"
#include "libs/pixora/src/wayland/portal.h"
#include "libs/pixora/src/wayland/portal_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/pipewire_fixture.h"
#include "tests/support/sway_headless.h"

namespace pixora::wayland {
namespace {

using portal_test::MemoryOptions;

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kBackend = "/usr/libexec/xdg-desktop-portal-wlr";

// Fixture that builds a private desktop for the portal: compositor, PipeWire, session bus, then
// back-end and front-end as child processes. A missing program or an unavailable headless
// environment skips the test, while any other start failure fails it.
class RealPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFrontend) || !std::filesystem::exists(kBackend)) {
      GTEST_SKIP() << "xdg-desktop-portal-wlr is not installed";
    }
    auto sway = test_support::SwayHeadless::start();
    if (!sway && test_support::headless_unavailable(sway.error()))
      GTEST_SKIP() << sway.error().message();
    ASSERT_TRUE(sway) << sway.error().message();
    sway_ = std::move(*sway);
    // The back-end streams through PipeWire, which it must reach at start.
    auto pw = test_support::PipewireFixture::start();
    if (!pw && pw.error().kind() == base::ErrorKind::kNotFound)
      GTEST_SKIP() << pw.error().message();
    ASSERT_TRUE(pw) << pw.error().message();
    pw_ = std::move(*pw);
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    // Both portal processes get this same environment, so they meet on the test's own compositor,
    // bus and PipeWire directory instead of those of the machine running the test.
    base::ProcessOptions options;
    options.env = sway_->client_env();
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    // The front-end picks its back-end by the desktop named here.
    options.env["XDG_CURRENT_DESKTOP"] = "sway";
    options.env["PIPEWIRE_RUNTIME_DIR"] = pw_->runtime_dir().string();
    options.unset_env = {"DISPLAY"};
    auto backend = base::spawn_process({kBackend}, options);
    ASSERT_TRUE(backend);
    backend_ = test_support::ChildProcess(*backend);
    // The front-end asks for the back-end by its bus name: wait until it is owned.
    ASSERT_TRUE(wait_for_name("org.freedesktop.impl.portal.desktop.wlr"));
    auto frontend = base::spawn_process({kFrontend, "-r"}, options);
    ASSERT_TRUE(frontend);
    frontend_ = test_support::ChildProcess(*frontend);
    ASSERT_TRUE(wait_for_name("org.freedesktop.portal.Desktop"));
  }

  // Polls the bus daemon through gdbus until the name has an owner. With 200 rounds and a 50 ms
  // pause after each miss, it gives up after at least 10 s; a failed or timed-out call counts as a
  // miss.
  bool wait_for_name(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      base::ProcessOptions o;
      o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
      o.timeout = std::chrono::seconds(1);
      auto out = base::run_process(
          {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
          o);
      if (out && out->out.find("true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The result points at options_, so it must not outlive the fixture. The flag is captured by
  // value and stays valid after this call returns.
  PortalEnv env(bool server_running) {
    PortalEnv e;
    e.options = &options_;
    e.server_running = [server_running] { return server_running; };
    e.bus_address = bus_->address();
    e.max_passes = 150;
    return e;
  }

  // Members are destroyed in reverse order, so the two child processes go before the bus, PipeWire
  // and the compositor they use.
  std::unique_ptr<test_support::SwayHeadless> sway_;
  std::unique_ptr<test_support::PipewireFixture> pw_;
  std::unique_ptr<test_support::DbusSession> bus_;
  test_support::ChildProcess backend_;
  test_support::ChildProcess frontend_;
  MemoryOptions options_;
};

// The flag given to env() selects the path: false fails while creating the session because the
// back-end lacks the interface, true gets as far as the start step.
TEST_F(RealPortalTest, NoRemoteDesktopAndNoChooser) {
  auto remote = portal_session_request(false, env(false));
  ASSERT_FALSE(remote);
  // Only the prefix is compared, since the D-Bus error text follows it.
  EXPECT_TRUE(remote.error().message().starts_with("wl-stage:create-session:unsupported:"))
      << remote.error().message();

  auto cast = portal_session_request(false, env(true));
  ASSERT_FALSE(cast);
  // "ended" is the category of response code 2, which carries no detail, so the whole text can be
  // compared.
  EXPECT_EQ(cast.error().message(), "wl-stage:start:ended:");
}

}  // namespace
}  // namespace pixora::wayland

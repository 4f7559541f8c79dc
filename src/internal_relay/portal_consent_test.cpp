// ctest-label: integration
#include "src/internal_relay/portal_consent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "libs/pixora/src/wayland/portal_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"
#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay {
namespace {

using pixora::wayland::kRemoteDesktopRestoreTokenOption;
using pixora::wayland::portal_test::MemoryOptions;
using test_support::MockPortal;
using test_support::MockPortalScript;
using vqz_common::log::LogCapture;

constexpr const char* kCheckLine =
    "The desktop portal can remember remote control for this process:";

TEST(ConsentFailureTextTest, StageReasons) {
  const std::pair<std::string, std::string> cases[] = {
      {"wl-stage:start:ended:", "Der Dialog wurde ohne Freigabe geschlossen."},
      {"wl-stage:select-devices:no-response:", "Der Dialog wurde ohne Freigabe geschlossen."},
      {"wl-stage:start:declined", "Die Fernsteuerung wurde im Dialog abgelehnt."},
      {"wl-stage:start:no-source:",
       "Im Dialog wurde kein Bildschirm ausgewählt. Klicken Sie im Dialog zuerst auf den "
       "Bildschirm und danach auf die Freigabe."},
      {"wl-stage:start:portal-error:3",
       "Die Freigabe ist fehlgeschlagen. Ursache: wl-stage:start:portal-error:3"},
      // No reason part at all, and a reason only in the wrong place.
      {"wl-stage:declined", "Die Freigabe ist fehlgeschlagen. Ursache: wl-stage:declined"},
      {"connect: declined", "Die Freigabe ist fehlgeschlagen. Ursache: connect: declined"},
      {"", "Die Freigabe ist fehlgeschlagen. Ursache: "},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(consent_failure_text(error), text) << error;
}

class PortalConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    LogCapture::get().clear();
  }

  void TearDown() override {
    // The run's thread uses the options: it ends before they go.
    if (consent_) {
      EXPECT_TRUE(test_support::wait_until(
          [&] { return consent_->get_internal_portal_consent_result() != "pending"; },
          std::chrono::minutes(1), std::chrono::milliseconds(100)));
    }
    // No record of any level carries the token the portal handed out.
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "token-from-portal"), 0u);
  }

  void start_portal(MockPortalScript script) {
    portal_.reset();  // one owner of the portal's name at a time
    auto p = MockPortal::start(bus_->address(), std::move(script));
    ASSERT_TRUE(p) << p.error().message();
    portal_ = std::move(*p);
  }

  PortalConsent& consent(std::string display = "wayland", bool service = false) {
    PortalConsentDeps deps;
    deps.display_server = [display] { return display; };
    deps.service_active = [service] { return service; };
    deps.options = &options_;
    deps.bus_address = bus_->address();
    consent_ = std::make_unique<PortalConsent>(std::move(deps));
    return *consent_;
  }

  // The first call starts the check; once its line is logged the state is stored.
  std::string checked(PortalConsent& c) {
    EXPECT_EQ(c.get_internal_portal_consent(), "");
    EXPECT_TRUE(test_support::wait_until(
        [] { return LogCapture::get().text().find(kCheckLine) != std::string::npos; },
        std::chrono::minutes(1), std::chrono::milliseconds(100)));
    return c.get_internal_portal_consent();
  }

  std::string run(PortalConsent& c) {
    c.start_internal_portal_consent();
    EXPECT_TRUE(test_support::wait_until(
        [&] { return c.get_internal_portal_consent_result() != "pending"; },
        std::chrono::minutes(1), std::chrono::milliseconds(100)));
    return c.get_internal_portal_consent_result();
  }

  std::unique_ptr<test_support::DbusSession> bus_;
  std::unique_ptr<MockPortal> portal_;
  MemoryOptions options_;
  std::unique_ptr<PortalConsent> consent_;
};

TEST_F(PortalConsentTest, VersionTwoGrantsAlwaysAndRevokes) {
  start_portal({});
  auto& c = consent();
  EXPECT_EQ(checked(c), R"({"granted":false})");
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), std::string(kCheckLine) + " true"), 1u);
  EXPECT_EQ(run(c), "granted");
  EXPECT_EQ(options_.get_local_option(kRemoteDesktopRestoreTokenOption), "token-from-portal");
  EXPECT_EQ(c.get_internal_portal_consent(), R"({"granted":true})");
  // A remote-control session was asked for, without the cursor in the picture.
  const auto methods = portal_->methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "SelectDevices"), methods.end());

  // The next run hands the stored token to the portal.
  EXPECT_EQ(run(c), "granted");
  bool passed = false;
  for (const auto& call : portal_->calls())
    if (call.method == "SelectDevices" &&
        call.options.find("token-from-portal") != std::string::npos)
      passed = true;
  EXPECT_TRUE(passed);

  c.revoke_internal_portal_consent();
  EXPECT_EQ(c.get_internal_portal_consent(), R"({"granted":false})");
  EXPECT_EQ(c.get_internal_portal_consent_result(), "");
}

TEST_F(PortalConsentTest, VersionOneCannotRemember) {
  MockPortalScript script;
  script.remote_desktop_version = 1;
  start_portal(script);
  auto& c = consent();
  EXPECT_EQ(checked(c), "");
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), std::string(kCheckLine) + " false"), 1u);
  // A portal that remembers nothing gives consent for this once only.
  EXPECT_EQ(run(c), "once");
}

TEST_F(PortalConsentTest, X11AndTheActiveServiceNeedNoConsent) {
  start_portal({});
  EXPECT_EQ(checked(consent("x11")), "");
  LogCapture::get().clear();
  EXPECT_EQ(checked(consent("wayland", true)), "");
  EXPECT_TRUE(portal_->property_reads().empty());
}

TEST_F(PortalConsentTest, DialogOutcomes) {
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  for (const Case& k : {Case{2, "Der Dialog wurde ohne Freigabe geschlossen."},
                        Case{1, "Die Fernsteuerung wurde im Dialog abgelehnt."}}) {
    MockPortalScript script;
    script.answers["Start"].code = k.code;
    start_portal(script);
    EXPECT_EQ(run(consent()), k.text);
    EXPECT_EQ(options_.get_local_option(kRemoteDesktopRestoreTokenOption), "");
  }
  // Allowed once: no token comes back.
  MockPortalScript once;
  once.start_results =
      "{'streams': <[(uint32 42, {'size': <(1920, 1080)>, 'source_type': <uint32 1>})]>}";
  start_portal(once);
  EXPECT_EQ(run(consent()), "once");
}

TEST_F(PortalConsentTest, ASecondStartWhilePendingDoesNothing) {
  MockPortalScript script;
  script.answers["Start"].delay = std::chrono::milliseconds(1500);
  start_portal(script);
  auto& c = consent();
  c.start_internal_portal_consent();
  EXPECT_EQ(c.get_internal_portal_consent_result(), "pending");
  c.start_internal_portal_consent();
  ASSERT_TRUE(
      test_support::wait_until([&] { return c.get_internal_portal_consent_result() != "pending"; },
                               std::chrono::minutes(1), std::chrono::milliseconds(100)));
  EXPECT_EQ(c.get_internal_portal_consent_result(), "granted");
  const auto methods = portal_->methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "CreateSession"), 1);
}

}  // namespace
}  // namespace libquorvane::internal_relay

#pragma once

// The desktop the wake lock's tests run against: a private system and session bus (which the
// environment names while the fixture lives) on which a case starts the inhibitors it wants, as
// recording services that grant every Inhibit: logind (handing out a descriptor, as the real one
// does), the screen saver, GNOME's session manager and the power manager.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "src/platform/linux/fake_dbus_service.h"

namespace libquorvane::server::connection::testing {

class InhibitorBusTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  using FakeDbusService = platform::linux::FakeDbusService;
  using Answer = FakeDbusService::Answer;

  void SetUp() override {
    ConfigFixture::SetUp();
    auto buses = platform::linux::PrivateBuses::start();
    ASSERT_TRUE(buses) << buses.error().message();
    buses_ = std::move(*buses);
  }

  // A service on the system bus or the session bus; none (and a failure) when it did not start.
  std::unique_ptr<FakeDbusService> start(bool system, const std::string& name,
                                         const std::string& path, const std::string& interface,
                                         std::vector<FakeDbusService::Method> methods) {
    auto s = FakeDbusService::start(system ? buses_->system_address() : buses_->session_address(),
                                    name, path, interface, std::move(methods));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<FakeDbusService> logind() {
    auto s = start(true, "org.freedesktop.login1", "/org/freedesktop/login1",
                   "org.freedesktop.login1.Manager", platform::linux::logind_methods());
    if (s) s->set_answer("Inhibit", Answer{Answer::kValue, "(handle 0,)", true});
    return s;
  }
  std::unique_ptr<FakeDbusService> screensaver() {
    auto s = start(false, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                   "org.freedesktop.ScreenSaver", platform::linux::screensaver_methods());
    if (s) s->set_answer("Inhibit", Answer{Answer::kValue, "(uint32 3,)"});
    return s;
  }
  // GNOME's Inhibit replies with `out` (its cookie "u" in the real one) and answers `answer`.
  std::unique_ptr<FakeDbusService> gnome(std::string out = "u",
                                         Answer answer = {Answer::kValue, "(uint32 7,)"}) {
    auto s = start(false, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                   "org.gnome.SessionManager", {{"Inhibit", "susu", out}, {"Uninhibit", "u", ""}});
    if (s) s->set_answer("Inhibit", answer);
    return s;
  }
  std::unique_ptr<FakeDbusService> power_manager() {
    auto s = start(
        false, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
        "org.freedesktop.PowerManagement.Inhibit", platform::linux::power_management_methods());
    if (s) s->set_answer("Inhibit", Answer{Answer::kValue, "(uint32 9,)"});
    return s;
  }

  std::unique_ptr<platform::linux::PrivateBuses> buses_;
};

}  // namespace libquorvane::server::connection::testing

// ctest-label: integration
#include "src/platform/linux/restart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "libs/base/process.h"
#include "src/platform/linux/fake_dbus_service.h"
#include "tests/support/fake_commands.h"

namespace libquorvane::platform::linux {
namespace {

using namespace std::chrono_literals;
using Answer = FakeDbusService::Answer;

// logind is a stand-in on a private system bus and systemctl a recording fake first on PATH;
// a test that finds either missing stops before it asks for anything.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto buses = PrivateBuses::start();
    ASSERT_TRUE(buses) << buses.error().message();
    buses_ = std::move(*buses);
    fakes_.add("systemctl");
    fakes_.install_path();
    const auto systemctl = base::find_executable("systemctl");
    ASSERT_TRUE(systemctl && systemctl->starts_with(fakes_.bin_dir().string()));
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(bus && buses_->system_address() == bus);
  }
  void start_logind() {
    auto service = FakeDbusService::start(buses_->system_address(), "org.freedesktop.login1",
                                          "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", logind_methods());
    ASSERT_TRUE(service) << service.error().message();
    logind_ = std::move(*service);
  }
  // Both requests, as the connection makes them; what each answered.
  std::vector<bool> restart_both(PlatformRestart& restart) {
    std::vector<bool> done;
    for (int i = 0; i < PlatformRestart::kRequests; ++i)
      done.push_back(restart.restart(i).has_value());
    return done;
  }

  std::unique_ptr<PrivateBuses> buses_;
  std::unique_ptr<FakeDbusService> logind_;
  test_support::FakeCommands fakes_;
};

TEST_F(RestartTest, LogindTakesTheRequestAndSystemctlIsNotRun) {
  start_logind();
  PlatformRestart restart;
  EXPECT_EQ(restart_both(restart), (std::vector<bool>{true, true}));
  const auto calls = logind_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "Reboot");
  EXPECT_EQ(calls[0].args, "(false,)");
  EXPECT_TRUE(fakes_.calls("systemctl").empty());
}

TEST_F(RestartTest, SystemctlRebootsWhenLogindRefusesIsMissingOrSilent) {
  struct Case {
    const char* name;
    std::optional<Answer::Kind> logind;  // none: nothing owns logind's name
  };
  const Case cases[] = {
      {"refused", Answer::kError}, {"missing", std::nullopt}, {"silent", Answer::kSilent}};
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logind) {
      start_logind();
      logind_->set_answer("Reboot", Answer{.kind = *c.logind});
    }
    PlatformRestart restart(500ms);
    EXPECT_EQ(restart_both(restart), (std::vector<bool>{false, true}));
    ++runs;
    EXPECT_EQ(fakes_.calls("systemctl").size(), runs);
    logind_.reset();
  }
  for (const auto& call : fakes_.calls("systemctl"))
    EXPECT_EQ(call, std::vector<std::string>{"reboot"});

  // Neither way works: both requests fail.
  fakes_.add("systemctl", test_support::FakeBehaviour::answers("", 1));
  PlatformRestart restart(500ms);
  EXPECT_EQ(restart_both(restart), (std::vector<bool>{false, false}));
  EXPECT_FALSE(restart.restart(2));
}

}  // namespace
}  // namespace libquorvane::platform::linux

#include "src/platform/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "tests/support/fake_commands.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

TEST(CliPlatformTest, InstalledLocations) {
  EXPECT_TRUE(is_installed_path("/usr/bin/pelvantor"));
  EXPECT_TRUE(is_installed_path("/nix/store/abc/bin/pelvantor"));
  EXPECT_FALSE(is_installed_path("/opt/pelvantor/pelvantor"));
  EXPECT_FALSE(is_installed_path("/home/u/usr/pelvantor"));
}

TEST(CliPlatformTest, ProgramProcessesAreKnownByTheirRealExecutable) {
  const fs::path self = "/usr/bin/pelvantor";
  struct Case {
    ProcessInfo info;
    bool match;
  };
  const Case cases[] = {
      {{1, 0, self, {"/usr/bin/pelvantor", "--tray"}}, true},
      {{1, 0, self, {"pelvantor", "--tray", "x"}}, true},
      // Another program that mentions ours on its command line.
      {{1, 0, fs::path("/usr/bin/vim"), {"vim", "pelvantor --tray"}}, false},
      {{1, 0, fs::path("/usr/bin/sh"), {"/usr/bin/pelvantor", "--tray"}}, false},
      {{1, 0, self, {"/usr/bin/pelvantor", "--server"}}, false},
      {{1, 0, self, {"/usr/bin/pelvantor"}}, false},
      // Unreadable executable link (another user's process): the command line decides.
      {{1, 0, std::nullopt, {"/usr/bin/pelvantor", "--tray"}}, true},
      {{1, 0, std::nullopt, {"/tmp/pelvantor", "--tray"}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_program_process(c.info, self, "--tray"), c.match)
        << ::testing::PrintToString(c.info.args);
}

TEST(CliPlatformTest, OwnProcessIsNeverAnother) {
  EXPECT_FALSE(check_process("--gtest_brief=1", true));
}

TEST(CliPlatformTest, TrayPatternMatchesOnlyOurTrayCommandLine) {
  const fs::path exe = "/usr/lib/pel.vantor/pelvantor";
  auto args = tray_pkill_arguments(exe);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-f");
  std::regex pattern(args[1], std::regex::extended);
  EXPECT_TRUE(std::regex_search("/usr/lib/pel.vantor/pelvantor --tray", pattern));
  EXPECT_FALSE(std::regex_search("/usr/lib/pelXvantor/pelvantor --tray", pattern));
  EXPECT_FALSE(std::regex_search("vim /usr/lib/pel.vantor/pelvantor --tray", pattern));
  EXPECT_FALSE(std::regex_search("/usr/lib/pel.vantor/pelvantor --tray-x", pattern));
  EXPECT_FALSE(std::regex_search("quorvaneinternal --tray", pattern));
}

TEST(CliPlatformTest, StopUserTraysRunsPkillWithTheAnchoredPattern) {
  test_support::FakeCommands fakes;
  fakes.add("pkill", test_support::FakeBehaviour::answers("", 1));
  fakes.install_path();
  stop_user_trays();
  auto exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fakes.calls("pkill"),
            (std::vector<std::vector<std::string>>{tray_pkill_arguments(exe)}));
}

TEST(CliPlatformTest, RunSystemctlIsTrueOnlyOnSuccess) {
  test_support::FakeCommands fakes;
  fakes.install_path();
  fakes.add("systemctl", test_support::FakeBehaviour::answers("active\n", 0));
  EXPECT_TRUE(run_systemctl({"is-active", "--quiet", "pelvantor.service"}));
  fakes.add("systemctl", test_support::FakeBehaviour::answers("", 3));
  EXPECT_FALSE(run_systemctl({"is-active"}));
  EXPECT_EQ(fakes.calls("systemctl").size(), 2u);
}

}  // namespace
}  // namespace libquorvane::platform::linux

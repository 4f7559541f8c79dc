#include "src/platform/linux/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "libs/base/platform/proc_snapshot.h"
#include "tests/support/fake_commands.h"

extern char** environ;

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

// A copy of this program started with this first argument waits for a line on standard input,
// then prints whether check_process sees another process so started ("1" or "0") and leaves,
// all before main.
constexpr const char* kProbeArg = "--pv-check-process-probe";

[[maybe_unused]] const bool probe_ran = [] {
  const auto args = base::platform::own_command_line();
  if (args.size() < 2 || args[1] != kProbeArg) return false;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
  const char* answer = check_process(kProbeArg, true) ? "1" : "0";
  (void)!::write(STDOUT_FILENO, answer, 1);
  std::_Exit(0);
}();

// Starts the probe with pipes on its standard input and output.
struct Probe {
  pid_t pid = -1;
  int input = -1;
  int output = -1;

  bool start() {
    auto exe = base::platform::own_executable();
    if (!exe) return false;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = exe->string(), arg = kProbeArg;
    char* argv[] = {path.data(), arg.data(), nullptr};
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
    if (rc != 0) pid = -1;
    return rc == 0;
  }

  // What the probe answers once asked.
  std::string ask() {
    (void)!::write(input, "\n", 1);
    std::string answer;
    char c = 0;
    while (::read(output, &c, 1) == 1) answer += c;
    return answer;
  }

  void finish() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    input = output = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Probe() { finish(); }
};

TEST(CliPlatformTest, InstalledLocations) {
  EXPECT_TRUE(is_installed_path("/usr/bin/pelvantor"));
  EXPECT_TRUE(is_installed_path("/nix/store/abc/bin/pelvantor"));
  EXPECT_FALSE(is_installed_path("/opt/pelvantor/pelvantor"));
  EXPECT_FALSE(is_installed_path("/home/u/usr/pelvantor"));
  EXPECT_FALSE(is_installed_path("/usr/bin/pelv\xff"));
}

TEST(CliPlatformTest, ProgramProcessesAreKnownByTheirRealExecutable) {
  const fs::path self = "/usr/bin/pelvantor";
  struct Case {
    base::platform::ProcessRecord info;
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

// A second process of this program with the first argument is found; the one asking is not
// counted: alone, the probe sees no other.
TEST(CliPlatformTest, CheckProcessFindsAnotherInstanceButNeverItself) {
  EXPECT_FALSE(check_process(kProbeArg, false));
  Probe probe;
  ASSERT_TRUE(probe.start());
  EXPECT_TRUE(check_process(kProbeArg, true));
  EXPECT_TRUE(check_process(kProbeArg, false));
  EXPECT_FALSE(check_process("--pv-another-first-argument", false));
  EXPECT_EQ(probe.ask(), "0");
  probe.finish();
  EXPECT_FALSE(check_process(kProbeArg, false));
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
  auto exe = base::platform::own_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(fakes.calls("pkill"),
            (std::vector<std::vector<std::string>>{tray_pkill_arguments(*exe)}));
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

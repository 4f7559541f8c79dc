#include "src/platform/linux/linux_platform.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "libs/base/platform/proc_snapshot.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_commands.h"
#include "tests/support/temp_home.h"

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

// A copy of this program started with PV_CHECK_PROCESS_ROLE in its environment never reaches
// the tests: "idle" waits until its standard input ends; "ask" answers, for every line
// "<same user 0|1> <role>" on its standard input, whether check_process finds that role ("1" or
// "0" and a newline).
[[maybe_unused]] const bool role_copy_ran = [] {
  const char* role = std::getenv("PV_CHECK_PROCESS_ROLE");
  if (role == nullptr) return false;
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (std::string_view(role) == "ask" && line.size() >= 2) {
      const bool same_user = line[0] == '1';
      const char* answer =
          check_process(std::string_view(line).substr(2), same_user) ? "1\n" : "0\n";
      (void)!::write(STDOUT_FILENO, answer, 2);
    }
    line.clear();
  }
  std::_Exit(0);
}();

// A program copy started with a role environment (above): standard input and output are
// pipes; as `uid` when given (the test runs as root for that).
struct RoleCopy {
  test_support::ChildProcess process;
  int input = -1;
  int output = -1;
  std::vector<std::string> command_line;

  bool start(const fs::path& exe, const std::vector<std::string>& args, const char* role,
             std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    command_line = argv_text;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{std::string("PV_CHECK_PROCESS_ROLE=") + role};
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("PV_CHECK_PROCESS_ROLE=")) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                  ::setresuid(*uid, *uid, *uid) != 0))
        ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
    if (pid < 0) return false;
    process = test_support::ChildProcess(pid);
    return true;
  }

  // The "ask" copy's answer for one role.
  std::string ask(bool same_user, std::string_view role) {
    const std::string line = std::string(same_user ? "1 " : "0 ") + std::string(role) + "\n";
    if (::write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    char c = 0;
    while (::read(output, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

  // Waits until the copy runs the program: its executable switched from the test's and its
  // command line is the new one. The kernel switches the executable before it lays out the new
  // arguments, so for a moment an exec'ing copy shows the new executable with no command line.
  bool wait_running(const fs::path& exe) {
    for (int i = 0; i < 500; ++i) {
      auto record = base::platform::read_process(process.pid());
      if (record && record->exe == exe && record->args == command_line) return true;
      ::usleep(10000);
    }
    return false;
  }

  ~RoleCopy() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    process.stop();
  }
};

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
      // Paths compare in lower case.
      {{1, 0, fs::path("/USR/bin/Pelvantor"), {"x", "--tray"}}, true},
      {{1, 0, std::nullopt, {"/usr/BIN/pelvantor", "--tray"}}, true},
      {{1, 0, std::nullopt, {}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_program_process(c.info, self, "--tray"), c.match)
        << ::testing::PrintToString(c.info.args);
}

// The empty role asks for the main window: no second word, or one that is no role argument.
TEST(CliPlatformTest, EmptyRoleMatchesProcessesWithoutARoleArgument) {
  const fs::path self = "/usr/bin/pelvantor";
  struct Case {
    std::vector<std::string> args;
    bool match;
  };
  const Case cases[] = {
      {{"pelvantor"}, true},
      {{"pelvantor", ""}, true},
      {{"pelvantor", "-"}, true},
      {{"pelvantor", "-x"}, true},
      {{"pelvantor", "vqz://connect/123"}, true},
      {{"pelvantor", "--server"}, false},
      {{"pelvantor", "--cm"}, false},
      {{"pelvantor", "--"}, false},
      {{}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_program_process({1, 0, self, c.args}, self, ""), c.match)
        << ::testing::PrintToString(c.args);
  // A role asked for never matches a process without one.
  EXPECT_FALSE(is_program_process({1, 0, self, {"pelvantor"}}, self, "--server"));
}

TEST(CliPlatformTest, CheckProcessTableSkipsItselfAndOtherUsers) {
  const fs::path self = "/usr/bin/pelvantor";
  const std::vector<base::platform::ProcessRecord> table = {
      {10, 0, self, {"pelvantor"}},
      {11, 1000, self, {"pelvantor", "--server"}},
      {12, std::nullopt, self, {"pelvantor", "--cm"}},
  };
  // Itself never counts.
  EXPECT_FALSE(check_process_in(table, self, 10, 0, "", false));
  EXPECT_TRUE(check_process_in(table, self, 11, 1000, "", false));
  EXPECT_FALSE(check_process_in(table, self, 11, 1000, "", true));
  // Same user: the uid must agree; a process without one only when ours is absent too.
  EXPECT_TRUE(check_process_in(table, self, 1, 1000, "--server", true));
  EXPECT_FALSE(check_process_in(table, self, 1, 0, "--server", true));
  EXPECT_TRUE(check_process_in(table, self, 1, 0, "--server", false));
  EXPECT_FALSE(check_process_in(table, self, 1, 0, "--cm", true));
  EXPECT_TRUE(check_process_in(table, self, 1, std::nullopt, "--cm", true));
  EXPECT_TRUE(check_process_in(table, self, 1, 0, "--cm", false));
}

// Real copies of this program in a folder of its own: with no argument, "--server", "--cm",
// through a link, and one as another user. The asking copy runs with "--cm" itself.
TEST(CliPlatformTest, CheckProcessOverRealProgramCopies) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "Copies";
  fs::create_directories(folder);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  auto own = base::platform::own_executable();
  ASSERT_TRUE(own);
  const fs::path exe = folder / "PelvantorCopy";
  fs::copy_file(*own, exe);
  fs::permissions(exe, fs::perms(0755));
  fs::create_symlink(exe, folder / "linked");

  RoleCopy asker;
  ASSERT_TRUE(asker.start(exe, {"--cm"}, "ask"));
  // Alone, it sees nobody: not itself, not the test (another executable).
  EXPECT_EQ(asker.ask(false, "--cm"), "0");
  EXPECT_EQ(asker.ask(false, ""), "0");

  RoleCopy server, cm;
  ASSERT_TRUE(server.start(exe, {"--server"}, "idle"));
  ASSERT_TRUE(cm.start(exe, {"--cm", "extra"}, "idle"));
  ASSERT_TRUE(server.wait_running(exe));
  ASSERT_TRUE(cm.wait_running(exe));
  EXPECT_EQ(asker.ask(true, "--server"), "1");
  EXPECT_EQ(asker.ask(true, "--cm"), "1");
  EXPECT_EQ(asker.ask(true, "--tray"), "0");
  // Role processes are no main window.
  EXPECT_EQ(asker.ask(true, ""), "0");

  // A main window of the same user, started through a link to the copy.
  RoleCopy window;
  ASSERT_TRUE(window.start(folder / "linked", {}, "idle"));
  ASSERT_TRUE(window.wait_running(exe));
  EXPECT_EQ(asker.ask(true, ""), "1");
  // This test process is not a copy: the copies never count it, nor it them.
  EXPECT_FALSE(check_process("--server", false));
  window.process.stop();
  EXPECT_EQ(asker.ask(true, ""), "0");

  // A main window of another user counts only when the same user is not asked for.
  if (::geteuid() != 0) GTEST_SKIP() << "starting a copy as another user needs root";
  RoleCopy other_user;
  ASSERT_TRUE(other_user.start(exe, {}, "idle", 65534));
  ASSERT_TRUE(other_user.wait_running(exe));
  EXPECT_EQ(asker.ask(true, ""), "0");
  EXPECT_EQ(asker.ask(false, ""), "1");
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

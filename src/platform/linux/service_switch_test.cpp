#include "src/platform/linux/service_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
namespace cfg = vqz_common::config;

TEST(ServiceSwitchCommand, TextsForTheApplicationAndTheHome) {
  struct Case {
    std::string app, unit, home;
    bool identity, stop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Demo", "demo", "/home/alice", true, false,
       "mkdir -p -m 700 '/root/.config/demo/'; "
       "cp -f '/home/alice/.config/demo/Demo.toml' '/root/.config/demo/'; "
       "cp -f '/home/alice/.config/demo/Demo2.toml' '/root/.config/demo/'; "
       "systemctl enable demo; systemctl start demo;"},
      // Root's own files are already where the service reads them: only the leading blank.
      {"Demo", "demo", "/root", true, false, " systemctl enable demo; systemctl start demo;"},
      {"Demo", "demo", "", true, true, " systemctl disable demo; systemctl stop demo;"},
      {"Demo", "demo", "/home/alice", false, false,
       " systemctl enable demo; systemctl start demo;"},
      {"Demo", "demo", "/home/o'brien", true, true,
       "mkdir -p -m 700 '/root/.config/demo/'; "
       "cp -f '/home/o'\\''brien/.config/demo/Demo.toml' '/root/.config/demo/'; "
       "cp -f '/home/o'\\''brien/.config/demo/Demo2.toml' '/root/.config/demo/'; "
       "systemctl disable demo; systemctl stop demo;"},
      // The files follow the configuration folder's rule, the unit is this build's.
      {"Quorvane Internal", "pelvantor", "/home/bob", true, false,
       "mkdir -p -m 700 '/root/.config/quorvaneinternal/'; "
       "cp -f '/home/bob/.config/quorvaneinternal/Quorvane Internal.toml' "
       "'/root/.config/quorvaneinternal/'; "
       "cp -f '/home/bob/.config/quorvaneinternal/Quorvane Internal2.toml' "
       "'/root/.config/quorvaneinternal/'; "
       "systemctl enable pelvantor; systemctl start pelvantor;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + " " + c.home);
    EXPECT_EQ(
        service_switch_command(config_copy_command(c.app, c.home, c.identity), c.unit, c.stop),
        c.expected);
  }
  EXPECT_EQ(quote_shell_path(""), "''");
  EXPECT_EQ(quote_shell_path("''"), "''\\'''\\'''");
}

// The shell reads the quoted home back as the same bytes, whatever it holds. Its mkdir is a
// stand-in too: the real one would make the root user's folder on the machine that runs the test.
TEST(ServiceSwitchCommand, ShellGetsTheHomeBack) {
  test_support::FakeCommands fakes;
  fakes.add("cp");
  fakes.add("mkdir");
  const std::string home = "/home/it's a $(touch pwned) `x`; \"y\" \\z";
  const std::string copy = config_copy_command("Demo", home, true);
  base::ProcessOptions options;
  options.env = fakes.env();
  auto run = base::run_process({"/bin/sh", "-c", copy}, options);
  ASSERT_TRUE(run && run->success());
  EXPECT_EQ(fakes.calls("mkdir"),
            (std::vector<std::vector<std::string>>{{"-p", "-m", "700", "/root/.config/demo/"}}));
  const auto calls = fakes.calls("cp");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-f", home + "/.config/demo/Demo.toml",
                                                "/root/.config/demo/"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-f", home + "/.config/demo/Demo2.toml",
                                                "/root/.config/demo/"}));
  EXPECT_FALSE(fs::exists("pwned"));
}

// How long a relaunch's stand-in is waited for. Generous: the relaunch sleeps first, and the
// machine may be loaded.
constexpr std::chrono::seconds kRelaunchWait{30};

// A stand-in for the program: its start writes a line to `marker`.
fs::path recording_program(const fs::path& dir, const fs::path& marker) {
  fs::create_directories(dir);
  const fs::path exe = dir / "pelvantor";
  std::ofstream(exe) << "#!/bin/sh\necho started \"$#\" >> '" << marker.native() << "'\n";
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

// The first line the stand-in wrote to `marker`, once written whole (the shell makes the file
// before it writes the line); empty when none came.
std::string marker_line(const fs::path& marker) {
  std::string line;
  const bool written = test_support::wait_until(
      [&] {
        std::ifstream in(marker);
        return std::getline(in, line) && !in.eof();
      },
      kRelaunchWait, std::chrono::milliseconds(50));
  return written ? line : "";
}

TEST(ServiceSwitchRelaunch, StartsTheExecutableWhoseNameNoShellReads) {
  test_support::TempDir dir;
  const fs::path marker = dir.path() / "started";
  const fs::path exe =
      recording_program(dir.path() / "it's; touch pwned; $(touch pwned2) \"q\"", marker);
  relaunch_after_delay(0, [&] { return base::Result<fs::path>(exe); });
  EXPECT_EQ(marker_line(marker), "started 0");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_EQ(relaunch_shell_text(2), "sleep 2; exec \"$0\"");
}

TEST(ServiceSwitchRelaunch, NoExecutableStartsNothing) {
  relaunch_after_delay(0, [] { return base::Result<fs::path>(base::make_error("gone")); });
}

class ServiceSwitch : public cfg::testing::ConfigFixture {
 protected:
  // A runner that records each call, whether the install flag was up meanwhile, and answers
  // `ok`.
  ServiceSwitchDeps recording_deps(bool ok) {
    ServiceSwitchDeps deps;
    deps.run_privileged = [this,
                           ok](const std::vector<std::string>& commands) -> base::Result<void> {
      runs_.push_back(commands);
      flag_during_run_.push_back(installing_service());
      if (!ok) return base::make_error("Sorry, try again.");
      return {};
    };
    return deps;
  }

  test_support::FakeCommands fakes_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<bool> flag_during_run_;
};

TEST_F(ServiceSwitch, InstallRunsTheUnitCommandAndAFailureMarksTheServiceStopped) {
  fakes_.add("which");
  fakes_.install_path();
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    runs_.clear();
    cfg::set_option("stop-service", "Y");
    install_service(recording_deps(ok));
    ASSERT_EQ(runs_.size(), 1u);
    ASSERT_EQ(runs_[0].size(), 1u);
    EXPECT_TRUE(runs_[0][0].ends_with(" systemctl enable pelvantor; systemctl start pelvantor;"))
        << runs_[0][0];
    EXPECT_TRUE(flag_during_run_.back());
    EXPECT_FALSE(installing_service());
    EXPECT_EQ(cfg::get_option("stop-service"), ok ? "" : "Y");
  }
  EXPECT_EQ(fakes_.calls("which"), (std::vector<std::vector<std::string>>(2, {"systemctl"})));
}

TEST_F(ServiceSwitch, FailedRemovalClearsTheStopMark) {
  fakes_.add("which");
  fakes_.install_path();
  cfg::set_option("stop-service", "Y");
  EXPECT_TRUE(uninstall_service(true, recording_deps(false)));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(runs_[0][0].ends_with(" systemctl disable pelvantor; systemctl stop pelvantor;"))
      << runs_[0][0];
  EXPECT_FALSE(flag_during_run_.back());
  EXPECT_EQ(cfg::get_option("stop-service"), "");
}

// Without systemd neither switch runs anything or touches the option: a "which" that says no,
// and a search path that holds no "which" at all.
TEST_F(ServiceSwitch, NoSystemctlDoesNothing) {
  for (bool which_exists : {true, false}) {
    SCOPED_TRACE(which_exists);
    test_support::FakeCommands fakes;
    if (which_exists) fakes.add("which", test_support::FakeBehaviour::answers("", 1));
    test_support::ScopedEnv path({{"PATH", fakes.bin_dir().native()}});
    cfg::set_option("stop-service", "Y");
    install_service(recording_deps(true));
    EXPECT_FALSE(installing_service());
    EXPECT_EQ(cfg::get_option("stop-service"), "Y");
    cfg::set_option("stop-service", "");
    EXPECT_FALSE(uninstall_service(true, recording_deps(true)));
    EXPECT_EQ(cfg::get_option("stop-service"), "");
    EXPECT_TRUE(runs_.empty());
  }
}

// A successful removal ends the process with 0, having recorded the stopped state; from the
// main window it starts the program again first.
TEST_F(ServiceSwitch, SuccessfulRemovalEndsTheProcessAndRelaunchesFromTheWindow) {
  fakes_.add("which");
  fakes_.install_path();
  test_support::TempDir dir;
  const fs::path marker = dir.path() / "started";
  const fs::path exe = recording_program(dir.path() / "bin", marker);
  for (bool window : {false, true}) {
    SCOPED_TRACE(window);
    cfg::set_option("stop-service", "");
    ServiceSwitchDeps deps = recording_deps(true);
    deps.executable = [exe] { return base::Result<fs::path>(exe); };
    EXPECT_EXIT(uninstall_service(window, deps), ::testing::ExitedWithCode(0), "");
    restart();
    EXPECT_EQ(cfg::get_option("stop-service"), "Y");
    if (window) {
      EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(marker); }, kRelaunchWait,
                                           std::chrono::milliseconds(50)));
    } else {
      // Past the 2 seconds a relaunch would wait.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

// The main window and the tray remove the service while their other threads (the server beside
// the window, the status loop) still read the process's static objects, the configuration store
// among them: the removal's end runs no exit handler, under which those objects would go. The
// handler here stands for them and would end the child with 3.
TEST_F(ServiceSwitch, SuccessfulRemovalEndsWithoutDestroyingWhatRunningThreadsUse) {
  fakes_.add("which");
  fakes_.install_path();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) (void)cfg::get_option("stop-service");
        }).detach();
        std::atexit([] { std::_Exit(3); });
        uninstall_service(false, recording_deps(true));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace libquorvane::platform::linux

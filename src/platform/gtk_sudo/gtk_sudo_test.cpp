#include "src/platform/gtk_sudo/gtk_sudo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) { return base::read_file(path).value_or(""); }

TEST(SudoModeWord, ACommandLineOptionAsksInTheTerminal) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"--install-service", "cmd"},
      {"--uninstall-service", "cmd"},
      {"--", "cmd"},
      {"--tray", "gui"},
      {"--no-server", "gui"},
      {std::nullopt, "gui"},
      {"", "gui"},
      {"-", "gui"},
      {"-x", "gui"},
      {"-gtk-sudo", "gui"},
      {"--trayx", "cmd"},
      {"install", "gui"},
  };
  for (const auto& [arg, want] : cases)
    EXPECT_EQ(sudo_mode_word(arg), want) << (arg ? *arg : "(none)");
}

// The role's process is this program again; with APPDIR set it is started through AppRun,
// here a script that records its arguments and ends with the code in its environment.
class GtkSudoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "AppRun")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > " << (dir_.path() / "args")
        << "\nexit ${ROLE_EXIT:-0}\n";
    fs::permissions(dir_.path() / "AppRun", fs::perms::owner_all);
  }
  std::string recorded() const { return read_all(dir_.path() / "args"); }
  test_support::TempDir dir_;
};

TEST_F(GtkSudoRun, StartsTheRoleWithTheModeAndTheCommands) {
  test_support::ScopedEnv env({{"APPDIR", dir_.path().string()}, {"ROLE_EXIT", "0"}});
  auto result = gtk_sudo_run_as("--install-service", {"cp -f 'a b' c; systemctl enable z"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(recorded(), "-gtk-sudo|cmd|cp -f 'a b' c; systemctl enable z|");
  ASSERT_TRUE(gtk_sudo_run_as(std::nullopt, {"one", "two"}).has_value());
  EXPECT_EQ(recorded(), "-gtk-sudo|gui|one|two|");
}

TEST_F(GtkSudoRun, AFailedRoleGivesItsWaitStatus) {
  test_support::ScopedEnv env({{"APPDIR", dir_.path().string()}, {"ROLE_EXIT", "3"}});
  auto result = gtk_sudo_run_as("--tray", {"true"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "child exited with status: 768");
}

TEST(GtkSudoMain, ACommandWordThatIsNotUtf8EndsTheRole) {
  test_support::TempDir dir;
  base::ProcessOptions options;
  options.env = {{"GTK_SUDO_TEST_LOG", (dir.path() / "log").string()}};
  auto run = base::run_process({GTK_SUDO_TEST_ROLE_PATH, "-gtk-sudo", "cmd", "echo \xff"}, options);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->exit_code, 255);
  EXPECT_NE(read_all(dir.path() / "log").find("not valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace libquorvane::platform::gtk_sudo

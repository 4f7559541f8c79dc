#include "src/platform/linux/sudo_env.h"

#include <gtest/gtest.h>

#include <fstream>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// One process of a /proc-like tree: its status names the uid, its environ the entries.
void add_process(const fs::path& proc, int pid, std::uint32_t uid,
                 const std::vector<std::string>& environ) {
  const fs::path dir = proc / std::to_string(pid);
  fs::create_directories(dir);
  std::ofstream(dir / "status") << "Name:\tproc" << pid << "\nUid:\t" << uid << "\t" << uid << "\t"
                                << uid << "\t" << uid << "\n";
  std::ofstream out(dir / "environ", std::ios::binary);
  for (const auto& entry : environ) out << entry << '\0';
}

TEST(SudoEnvTest, SessionVariablesComeFromTheLowestPidOfTheUserThatNamesADisplay) {
  test_support::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  // Another user's session, and the user's own processes without a display, come first.
  add_process(proc, 10, 1001, {"DISPLAY=:1", "XDG_RUNTIME_DIR=/run/user/1001"});
  add_process(proc, 20, 1000, {"HOME=/home/u", "XDG_RUNTIME_DIR=/run/user/1000"});
  add_process(proc, 300, 1000,
              {"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000", "TOKEN=secret",
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "NOEQUALS",
               std::string("WAYLAND_DISPLAY=wl-\xff\xfe")});
  add_process(proc, 40, 1000, {"DISPLAY=:9"});  // a lower pid than 300 wins
  add_process(proc, 41, 1000, {"DISPLAY="});    // an empty display names none
  EXPECT_EQ(desktop_session_env(1000, proc, dir.path() / "run"), (Env{{"DISPLAY", ":9"}}));

  fs::remove_all(proc / "40");
  EXPECT_EQ(desktop_session_env(1000, proc, dir.path() / "run"),
            (Env{{"DISPLAY", ":0"},
                 {"XDG_RUNTIME_DIR", "/run/user/1000"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                 {"WAYLAND_DISPLAY", std::string("wl-\xff\xfe")}}));
  // Nobody of that user shows a display: nothing (no runtime folder exists either).
  EXPECT_EQ(desktop_session_env(1002, proc, dir.path() / "run"), Env{});
}

TEST(SudoEnvTest, RuntimeFolderAndBusFallBackToTheUsersRunFolder) {
  test_support::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  const fs::path run = dir.path() / "run";
  add_process(proc, 5, 1000, {"WAYLAND_DISPLAY=wayland-0"});
  fs::create_directories(run / "1000");
  EXPECT_EQ(desktop_session_env(1000, proc, run),
            (Env{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", (run / "1000").string()}}));
  std::ofstream(run / "1000" / "bus") << "";
  EXPECT_EQ(desktop_session_env(1000, proc, run)["DBUS_SESSION_BUS_ADDRESS"],
            "unix:path=" + (run / "1000" / "bus").string());
}

// alice is uid 1000; every user's session names the display of its uid.
class FixedUsers final : public DesktopUsers {
 public:
  explicit FixedUsers(std::optional<std::uint32_t> desktop) : desktop_(desktop) {}
  std::optional<std::uint32_t> desktop_uid() override { return desktop_; }
  std::optional<std::uint32_t> uid_of_name(const std::string& name) override {
    if (name == "alice") return 1000;
    return std::nullopt;
  }
  std::optional<std::string> name_of_uid(std::uint32_t uid) override {
    if (uid == 1000) return "alice";
    return std::nullopt;
  }
  Env session_env(std::uint32_t uid) override {
    return Env{{"DISPLAY", ":" + std::to_string(uid)}};
  }

 private:
  std::optional<std::uint32_t> desktop_;
};

// The program is /opt/app/pelvantor; every start is pid 77.
class FixedStarter final : public ProcessStarter {
 public:
  base::Result<fs::path> executable() override { return fs::path("/opt/app/pelvantor"); }
  base::Result<pid_t> spawn(const std::vector<std::string>&, const base::ProcessOptions&) override {
    return 77;
  }
};

TEST(SudoEnvTest, CommandTable) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> desktop;
    std::optional<std::string> user;
    std::optional<std::string> user_in_argv;  // none: "No valid uid"
  };
  const Case cases[] = {
      {"the desktop user", 1000, std::nullopt, "alice"},
      {"a named user", std::nullopt, "alice", "alice"},
      {"no desktop user", std::nullopt, std::nullopt, std::nullopt},
      {"a desktop uid without an account", 4000, std::nullopt, std::nullopt},
      {"a named user that does not exist", 1000, "mallory", std::nullopt},
  };
  FixedStarter starter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedUsers users(c.desktop);
    auto command = sudo_command({"--cm"}, c.user, {}, users, starter);
    if (!c.user_in_argv) {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error().message(), "No valid uid");
      EXPECT_FALSE(run_with_sudo_env({"--cm"}, c.user, {}, users, starter));
      continue;
    }
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_EQ(command->argv, (std::vector<std::string>{"sudo", "-E", "-u", *c.user_in_argv,
                                                       "/opt/app/pelvantor", "--cm"}));
    EXPECT_EQ(command->options.env, (Env{{"DISPLAY", ":1000"}}));
    EXPECT_EQ(run_with_sudo_env({"--cm"}, c.user, {}, users, starter), 77);
  }
}

TEST(SudoEnvTest, OnlyTheSessionAndValidExtraEntriesReachSudo) {
  vqz_common::log::LogCapture::get().clear();
  ::setenv("SUDO_ENV_TEST_OWN", "ours", 1);
  FixedUsers users(1000);
  FixedStarter starter;
  auto command =
      sudo_command({"--cm", "x y"}, std::nullopt,
                   {{"GOOD_KEY1", "v"}, {"1BAD", "v"}, {"BAD-KEY", "v"}, {"", "v"}, {"A=B", "v"}},
                   users, starter);
  ::unsetenv("SUDO_ENV_TEST_OWN");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->argv.back(), "x y");  // one argument, never split by a shell
  EXPECT_EQ(command->options.env, (Env{{"DISPLAY", ":1000"}, {"GOOD_KEY1", "v"}}));
  // Everything this process holds is removed from what sudo sees.
  const auto& unset = command->options.unset_env;
  for (const char* name : {"SUDO_ENV_TEST_OWN", "PATH"}) {
    if (name == std::string("PATH") && !std::getenv("PATH")) continue;
    EXPECT_NE(std::find(unset.begin(), unset.end(), name), unset.end()) << name;
  }
  EXPECT_EQ(vqz_common::log::LogCapture::count(vqz_common::log::LogCapture::get().text(),
                                               "Skipping an environment entry with an invalid key"),
            4u);
}

TEST(SudoEnvTest, NologinShellsAndFlatpak) {
  for (const auto& [shell, nologin] :
       std::vector<std::pair<std::string, bool>>{{"/bin/false", true},
                                                 {"/usr/sbin/nologin", true},
                                                 {"/bin/bash", false},
                                                 {"", false},
                                                 {"/sbin/nologin ", false}}) {
    EXPECT_EQ(is_nologin_shell(shell), nologin) << shell;
  }
  test_support::TempDir dir;
  // nobody has /usr/sbin/nologin on this machine's user database; root does not.
  EXPECT_TRUE(is_nologin_shell_user_of(65534, dir.path() / "no-flatpak"));
  EXPECT_FALSE(is_nologin_shell_user_of(0, dir.path() / "no-flatpak"));
  std::ofstream(dir.path() / "flatpak-info") << "[Application]\n";
  EXPECT_FALSE(is_nologin_shell_user_of(65534, dir.path() / "flatpak-info"));
}

TEST(SudoEnvTest, EnvironmentKeys) {
  for (const char* good : {"A", "_", "DISPLAY", "a_1", "_X9"}) EXPECT_TRUE(is_valid_env_key(good));
  for (const char* bad : {"", "1A", "A-B", "A=B", "A B", "\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_env_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace libquorvane::platform::linux

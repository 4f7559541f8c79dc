// The scan of a folder laid out like /proc: process folders owned by the test's users, with
// their command lines, environments and names.
#include "src/platform/linux/process_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

class ProcessEnvTest : public ::testing::Test {
 protected:
  // Process `pid` of `owner`, with its NUL-separated command line, environment and name. Its
  // real user is `owner` unless `real_uid` names another (a set-user-ID program that user
  // started: its folder belongs to the program's owner).
  void process(int pid, uid_t owner, const std::string& cmdline, const std::string& environ,
               const std::string& comm = "x", std::optional<uid_t> real_uid = std::nullopt) {
    const fs::path dir = dir_.path() / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir / "environ", std::ios::binary) << environ;
    std::ofstream(dir / "comm", std::ios::binary) << comm;
    const uid_t real = real_uid.value_or(owner);
    std::ofstream(dir / "status") << "Name:\t" << comm << "\nUid:\t" << real << "\t" << owner
                                  << "\t" << owner << "\t" << owner << "\n";
    if (owner != ::geteuid()) {
      ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
    }
  }
  std::string me() const { return std::to_string(::geteuid()); }
  fs::path proc() const { return dir_.path(); }

  test_support::TempDir dir_;
};

using std::string_literals::operator""s;

TEST_F(ProcessEnvTest, TheNewestMatchingProcessOfTheUserSuppliesTheValues) {
  process(90, ::geteuid(), "/usr/bin/xfce4-panel\0--display\0"s, "DISPLAY=:9\0XAUTHORITY=/old\0"s);
  process(120, ::geteuid(), "/usr/bin/xfce4-panel\0"s,
          "DISPLAY=\0HOME=/h\0DISPLAY=:1\0DISPLAY=:2\0\xff=1\0"s);
  process(130, ::geteuid(), "grep xfce4-panel"s, "DISPLAY=:7\0"s);
  EXPECT_EQ(get_env_of_user_process(me(), "xfce4-panel", {"DISPLAY", "XAUTHORITY"}, proc()),
            (std::map<std::string, std::string>{{"DISPLAY", ":1"}, {"XAUTHORITY", ""}}));
}

TEST_F(ProcessEnvTest, PatternsAndUserIds) {
  process(50, ::geteuid(), "kded5\0"s, "DISPLAY=:5\0"s);
  process(60, ::geteuid(), "/opt/pelvantor   --tray\0"s, "DISPLAY=:6\0"s);
  EXPECT_EQ(get_env_of_user_process(me(), "kded[0-9]+", {"DISPLAY"}, proc())["DISPLAY"], ":5");
  EXPECT_EQ(get_env_of_user_process(me(), "pelvantor +--tray", {"DISPLAY"}, proc())["DISPLAY"],
            ":6");
  EXPECT_EQ(get_env_of_user_process("+" + me(), "kded", {"DISPLAY"}, proc())["DISPLAY"], ":5");
  for (const char* bad : {"abc", "", "-1", "++1", "4294967296"})
    EXPECT_EQ(get_env_of_user_process(bad, "kded", {"DISPLAY"}, proc())["DISPLAY"], "") << bad;
  EXPECT_EQ(get_env_of_user_process(me(), "(", {"DISPLAY"}, proc())["DISPLAY"], "");
  EXPECT_EQ(get_env_of_user_process(me(), "nothing-runs", {"A"}, proc()),
            (std::map<std::string, std::string>{{"A", ""}}));
}

TEST_F(ProcessEnvTest, OtherUsersProcessesAndXwayland) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process folders are given to another user as root";
  process(70, 1000, "xdg-desktop-portal\0"s, "WAYLAND_DISPLAY=wayland-1\0DISPLAY=:0\0"s,
          "Xwayland\n");
  process(80, 1001, "xdg-desktop-portal\0"s, "WAYLAND_DISPLAY=wayland-2\0"s);
  EXPECT_EQ(get_portal_env("1000", proc()),
            (std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""},
                                                {"DISPLAY", ":0"},
                                                {"WAYLAND_DISPLAY", "wayland-1"},
                                                {"XAUTHORITY", ""}}));
  EXPECT_EQ(get_portal_env("1001", proc())["WAYLAND_DISPLAY"], "wayland-2");
  EXPECT_TRUE(xwayland_runs_for_uid(1000, proc()));
  EXPECT_FALSE(xwayland_runs_for_uid(1001, proc()));
  EXPECT_TRUE(xwayland_runs_for_uid(std::nullopt, proc()));
}

// A process whose folder the desktop user owns but that another user started (a set-user-ID
// program of the desktop user's, root's on a root desktop) must not hand over its values,
// however new it is; nor does its name say that Xwayland runs for the desktop user.
TEST_F(ProcessEnvTest, AProcessOfAnotherRealUserIsPassedOver) {
  const uid_t other = ::geteuid() + 1;
  process(100, ::geteuid(), "xdg-desktop-portal\0"s, "WAYLAND_DISPLAY=wayland-0\0DISPLAY=:0\0"s);
  process(200, ::geteuid(), "xdg-desktop-portal\0"s,
          "WAYLAND_DISPLAY=wayland-9\0DISPLAY=:9\0XAUTHORITY=/home/other/x\0"s, "Xwayland\n",
          other);
  EXPECT_EQ(get_portal_env(me(), proc()),
            (std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""},
                                                {"DISPLAY", ":0"},
                                                {"WAYLAND_DISPLAY", "wayland-0"},
                                                {"XAUTHORITY", ""}}));
  EXPECT_FALSE(xwayland_runs_for_uid(::geteuid(), proc()));
}

// A process that ends while it is read fails the read of its files (a folder in a file's place
// fails it the same way): it is passed over like a process that is gone.
TEST_F(ProcessEnvTest, AProcessWhoseFilesFailToReadIsPassedOver) {
  const struct {
    const char* file;
    const char* wayland_display;
    bool xwayland;
  } cases[] = {
      {"cmdline", "wayland-0", true},
      {"status", "wayland-0", false},
      {"comm", "wayland-9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(proc());
    fs::create_directories(proc());
    process(100, ::geteuid(), "xdg-desktop-portal\0"s, "WAYLAND_DISPLAY=wayland-0\0"s);
    process(200, ::geteuid(), "xdg-desktop-portal\0"s, "WAYLAND_DISPLAY=wayland-9\0"s,
            "Xwayland\n");
    fs::remove(proc() / "200" / c.file);
    fs::create_directory(proc() / "200" / c.file);
    EXPECT_EQ(get_portal_env(me(), proc())["WAYLAND_DISPLAY"], c.wayland_display);
    EXPECT_EQ(xwayland_runs_for_uid(::geteuid(), proc()), c.xwayland);
  }
}

// On the real /proc this very test process is the newest of its name.
TEST(ProcessEnvRealProc, FindsThisProcessByItsName) {
  // The environ file holds what the process started with; PATH is not changed by the test.
  const auto got = get_env_of_user_process(std::to_string(::geteuid()),
                                           "platform_linux_process_env_test", {"PATH"});
  const char* path = std::getenv("PATH");
  EXPECT_EQ(got.at("PATH"), path ? path : "");
}

TEST(ParseUidText, DecimalWithOnePlus) {
  EXPECT_EQ(parse_uid_text("1000"), 1000u);
  EXPECT_EQ(parse_uid_text("+7"), 7u);
  EXPECT_EQ(parse_uid_text("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "1a", " 1", "-0", "4294967296"})
    EXPECT_FALSE(parse_uid_text(bad)) << bad;
}

}  // namespace
}  // namespace libquorvane::platform::linux

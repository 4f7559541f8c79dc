// The IPC's desktop session source over a scripted loginctl: the session list the login
// manager prints, a login screen on Wayland beside a user's session on another seat.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "libs/base/platform/linux/fake_command_runner.h"
#include "src/ipc/ipc_auth.h"
#include "tests/support/temp_home.h"

namespace libquorvane::ipc {
namespace {

namespace bpl = base::platform::linux;

struct SourceFixture {
  bpl::testing::ScriptedRunner runner;
  // Where the source finds loginctl on this machine (no `which` answers here).
  const std::string loginctl = bpl::find_command_path("loginctl", runner);
  LoginctlDesktopSessionSource source{
      runner, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};

  void list(const std::string& lines) {
    runner.answers[loginctl] = "SESSION  UID USER SEAT  TTY\n" + lines + "\n2 sessions listed.\n";
  }
  void session(const std::string& id, const std::string& type) {
    runner.answers[loginctl + " show-session -p State " + id] = "State=active\n";
    runner.answers[loginctl + " show-session -p Type " + id] = "Type=" + type + "\n";
  }
};

TEST(LoginctlDesktopSessionSource, AWaylandLoginScreenBesideAnotherSeatsSession) {
  SourceFixture f;
  f.list("     c1  120 gdm  seat0 tty1\n      7 1000 ann  seat1 tty7");
  f.session("c1", "wayland");
  f.session("7", "x11");
  // The active user is the one at a desktop, not the login screen.
  EXPECT_EQ(f.source.seat0_values({0, 1, 2}), (std::vector<std::string>{"7", "1000", "ann"}));
  EXPECT_EQ(f.source.active_user_uid(), 1000u);
  // The seat itself shows the login screen.
  EXPECT_EQ(f.source.seat0_values_with_greeter({0, 2}), (std::vector<std::string>{"c1", "gdm"}));
  EXPECT_EQ(f.source.session_property("c1", "Type"), "wayland");
  EXPECT_TRUE(f.source.is_login_screen_wayland());
}

TEST(LoginctlDesktopSessionSource, AnX11DesktopAndNoSession) {
  SourceFixture f;
  f.list("2 1000 ann seat0 tty2");
  f.session("2", "x11");
  EXPECT_FALSE(f.source.is_login_screen_wayland());
  EXPECT_EQ(f.source.active_user_uid(), 1000u);
  // Columns past the line, and no session at all, give empty texts, one per column.
  EXPECT_EQ(f.source.seat0_values({2, 9, -1}), (std::vector<std::string>{"ann", "", ""}));
  f.runner.answers.erase(f.loginctl);
  EXPECT_EQ(f.source.seat0_values({0, 1}), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(f.source.session_property("9", "Type"), "");
  EXPECT_EQ(f.source.active_user_uid(), std::nullopt);
}

// logind's record of the seat names the active user; a record that cannot be read (the start of
// /proc/self/mem reads as an I/O error) names none, and the session list is asked instead.
TEST(SystemDesktopSessionSource, TheSeatRecordOrNoneWhenItFailsToRead) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "seat0") << "# This is private data. Do not parse.\nACTIVE=4\n"
                                      << "ACTIVE_UID=1000\n";
  EXPECT_EQ(SystemDesktopSessionSource(dir.path() / "seat0").cached_active_uid(), "1000");
  EXPECT_EQ(SystemDesktopSessionSource("/proc/self/mem").cached_active_uid(), std::nullopt);
}

}  // namespace
}  // namespace libquorvane::ipc

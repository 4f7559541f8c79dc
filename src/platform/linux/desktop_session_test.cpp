// The root service's refresh of the active desktop session over a scripted loginctl, `w` and
// `ls`, a folder laid out like /proc and a file tree under a temporary folder; pauses are
// counted, never waited.
#include "src/platform/linux/desktop_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/platform/linux/fake_command_runner.h"
#include "libs/base/platform/user_database.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/platform/linux/active_user.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
namespace bpl = base::platform::linux;
using std::string_literals::operator""s;

using bpl::testing::ScriptedRunner;

constexpr const char* kLoginctl = "/usr/bin/loginctl";

class DesktopSessionTest : public ::testing::Test {
 protected:
  void TearDown() override { set_cached_active_user({}); }

  // The session list, one "id uid user seat tty" line per session.
  void sessions_list(const std::string& lines) {
    runner.answers[kLoginctl] = "SESSION  UID USER SEAT  TTY\n" + lines + "\n2 sessions listed.\n";
  }
  // An active session `id` of type `type` on `seat`.
  void session(const std::string& id, const std::string& type, const std::string& seat = "seat0") {
    runner.answers[std::string(kLoginctl) + " show-session -p State " + id] = "State=active\n";
    runner.answers[std::string(kLoginctl) + " show-session -p Type " + id] = "Type=" + type + "\n";
    runner.answers[std::string(kLoginctl) + " show-session " + id] =
        "Id=" + id + "\nState=active\nSeat=" + seat + "\n";
  }
  // Process `pid` of the test's user, with its NUL-separated command line and environment.
  void process(int pid, const std::string& cmdline, const std::string& environ,
               const std::string& comm = "x") {
    const fs::path dir = proc() / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir / "environ", std::ios::binary) << environ;
    std::ofstream(dir / "comm", std::ios::binary) << comm;
    std::ofstream(dir / "status") << "Name:\t" << comm << "\nUid:\t" << uid() << "\t" << uid()
                                  << "\t" << uid() << "\t" << uid() << "\n";
  }
  // A file or folder of the machine, under the test's root.
  void file(const std::string& path) {
    const fs::path at = root() / path.substr(1);
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "x";
  }
  void folder(const std::string& path) { fs::create_directories(root() / path.substr(1)); }

  std::string uid() const { return std::to_string(::geteuid()); }
  fs::path proc() const { return dir.path() / "proc"; }
  fs::path root() const { return dir.path() / "root"; }

  DesktopMachine machine() {
    fs::create_directories(proc());
    fs::create_directories(root());
    DesktopMachine m;
    m.runner = &runner;
    m.proc = proc();
    m.root = root();
    m.home_of = [this](std::string_view user) -> std::optional<std::string> {
      const auto it = homes.find(std::string(user));
      if (it == homes.end()) return std::nullopt;
      return it->second;
    };
    m.host_name = [this] { return host; };
    m.sleep = [this](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause, kSessionSearchPause);
      ++sleeps;
    };
    m.app_name = [] { return std::string("pelvantor"); };
    return m;
  }

  // A refresh of `record`, with ann as the active seat0 X11 user unless the test said else.
  DesktopSession refresh(DesktopSession record = {}) {
    const DesktopMachine m = machine();
    find_active_desktop_session(record, sessions, m);
    return record;
  }

  test_support::TempDir dir;
  ScriptedRunner runner;
  std::map<std::string, std::string> env;
  bpl::LoginSessions sessions{
      runner,
      [this](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [](const std::string& path) { return path == kLoginctl || path == "/bin/sh"; }};
  std::map<std::string, std::string> homes;
  std::optional<std::string> host = "MyHost";
  int sleeps = 0;
};

TEST_F(DesktopSessionTest, NoActiveSessionEmptiesTheWholeRecord) {
  sessions_list("");
  DesktopSession stale{"7", "ann", "1000", "x11", ":0", "/x", "/home/ann", "bus", "wayland-0"};
  const DesktopSession got = refresh(stale);
  EXPECT_EQ(got.sid + got.username + got.uid + got.protocol + got.display + got.xauth + got.home +
                got.dbus_session_bus_address + got.wayland_display,
            "");
  EXPECT_EQ(sleeps, 0);
}

TEST_F(DesktopSessionTest, AWaylandGreeterOnSeat0BesideASecondSeat) {
  sessions_list("c1 120 gdm seat0 tty1\n   3 " + uid() + " ann seat1 tty2");
  session("c1", "wayland");
  session("3", "x11", "seat1");
  homes["gdm"] = "/var/lib/gdm3";
  // The service follows the screen's owner, the greeter: nothing to join, home left alone.
  DesktopSession kept;
  kept.home = "/earlier";
  kept.display = ":0";
  kept.xauth = "/earlier/.Xauthority";
  const DesktopSession got = refresh(kept);
  EXPECT_EQ(got.sid, "c1");
  EXPECT_EQ(got.username, "gdm");
  EXPECT_EQ(got.protocol, "wayland");
  EXPECT_EQ(got.display, "");
  EXPECT_EQ(got.xauth, "");
  EXPECT_EQ(got.home, "/earlier");
  EXPECT_EQ(sleeps, 0);
  // Whoever asks for the desktop user passes the greeter over and finds ann on the other seat.
  EXPECT_EQ(get_active_username(sessions, dir.path() / "no-flatpak"), "ann");
  sessions_list("c1 120 gdm seat0 tty1");
  EXPECT_EQ(get_active_username(sessions, dir.path() / "no-flatpak"), "");
}

// A type question loginctl does not answer (it cannot be started, or it fails as a request that
// timed out does) leaves the record as the pass found it, a fresh one or the greeter's own after
// its keep-check failed too; the next pass that gets an answer takes the session. Its fall-back
// "x11" would have made the Wayland login screen an X11 desktop of gdm.
TEST_F(DesktopSessionTest, AnUnansweredTypeQuestionLeavesTheRecordForTheNextPass) {
  sessions_list("c1 120 gdm seat0 tty1");
  session("c1", "wayland");
  const std::string type_query = std::string(kLoginctl) + " show-session -p Type c1";
  const std::string keep_check = std::string(kLoginctl) + " show-session c1";
  DesktopSession greeter;
  greeter.sid = "c1";
  greeter.uid = "120";
  greeter.username = "gdm";
  greeter.protocol = "wayland";
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "loginctl fails" : "loginctl cannot be started");
    if (starts) {
      runner.answers[type_query] = "";
      runner.statuses[type_query] = 1;
      runner.statuses[keep_check] = 1;
      runner.answers[keep_check] = "";
    } else {
      runner.answers.erase(type_query);
      runner.answers.erase(keep_check);
    }
    const DesktopSession fresh = refresh();
    EXPECT_EQ(fresh.sid, "");
    EXPECT_EQ(fresh.username, "");
    const DesktopSession kept = refresh(greeter);
    EXPECT_EQ(kept.sid, "c1");
    EXPECT_EQ(kept.protocol, "wayland");
    EXPECT_EQ(kept.display, "");
    EXPECT_EQ(sleeps, 0);
  }
  session("c1", "wayland");
  runner.statuses.clear();
  const DesktopSession answered = refresh();
  EXPECT_EQ(answered.sid, "c1");
  EXPECT_EQ(answered.username, "gdm");
  EXPECT_EQ(answered.protocol, "wayland");
}

// A session list loginctl does not answer (it cannot be started, or it fails as a request that
// timed out does) is no sign that nobody is at the desktop: the record stays as it was, so the
// loop neither kills the user's server nor starts it again. An answered list without an active
// session (the listed one's state question fails: it is gone) still empties it.
TEST_F(DesktopSessionTest, AnUnansweredSessionListLeavesTheRecordForTheNextPass) {
  const std::string list = kLoginctl;
  const std::string state = std::string(kLoginctl) + " show-session -p State 2";
  const std::string keep_check = std::string(kLoginctl) + " show-session 2";
  const DesktopSession ann{"2",         "ann", "1000", "x11", ":0", "/home/ann/.Xauthority",
                           "/home/ann", "",    ""};
  auto fields = [](const DesktopSession& s) {
    return std::vector<std::string>{s.sid,
                                    s.username,
                                    s.uid,
                                    s.protocol,
                                    s.display,
                                    s.xauth,
                                    s.home,
                                    s.dbus_session_bus_address,
                                    s.wayland_display};
  };
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "the list fails" : "the list cannot be started");
    runner.statuses.clear();
    session("2", "x11");
    // The keep-check went unanswered as well, or the list would not be asked.
    runner.answers[keep_check] = "";
    runner.statuses[keep_check] = 1;
    if (starts) {
      runner.answers[list] = "";
      runner.statuses[list] = 1;
    } else {
      runner.answers.erase(list);
    }
    EXPECT_EQ(fields(refresh(ann)), fields(ann));
    EXPECT_EQ(fields(refresh()), fields(DesktopSession{}));
    EXPECT_EQ(sleeps, 0);
  }
  runner.statuses.clear();
  sessions_list("2 1000 ann seat0 tty2");
  runner.answers[state] = "";
  runner.statuses[state] = 1;
  runner.statuses[keep_check] = 1;
  EXPECT_EQ(fields(refresh(ann)), fields(DesktopSession{}));
}

TEST_F(DesktopSessionTest, AnX11SessionTakesItsDisplayWithoutTheHostName) {
  sessions_list("2 " + uid() + " ann seat0 tty2");
  session("2", "x11");
  homes["ann"] = "/home/ann";
  process(300, "/usr/bin/xfce4-panel\0"s, "DISPLAY=myhost:1\0XAUTHORITY=/run/ann/xauth\0"s);
  const DesktopSession got = refresh();
  EXPECT_EQ(got.sid, "2");
  EXPECT_EQ(got.uid, uid());
  EXPECT_EQ(got.username, "ann");
  EXPECT_EQ(got.protocol, "x11");
  EXPECT_EQ(got.home, "/home/ann");
  EXPECT_EQ(got.display, ":1");
  EXPECT_EQ(got.xauth, "/run/ann/xauth");
  EXPECT_EQ(sleeps, 0);
  // A tracked session that is still seat0's active one is kept as it is, without any scan.
  runner.clear_runs();
  fs::remove_all(proc());
  EXPECT_EQ(refresh(got).display, ":1");
  EXPECT_EQ(runner.runs(), std::vector<std::string>{std::string(kLoginctl) + " show-session 2"});
  // Once it has left seat0 the session is chosen again.
  runner.answers[std::string(kLoginctl) + " show-session 2"] = "State=online\nSeat=seat0\n";
  sessions_list("");
  EXPECT_EQ(refresh(got).sid, "");
}

// The Wayland values belong to the session they were read in: a session that takes seat0
// afterwards never hands its server another user's session bus.
TEST_F(DesktopSessionTest, ANewSessionKeepsNoWaylandValuesOfTheOneBefore) {
  const DesktopSession bobs{"4",        "bob", "1001",      "wayland",
                            "",         "",    "/home/bob", "unix:path=/run/user/1001/bus",
                            "wayland-0"};
  runner.answers[std::string(kLoginctl) + " show-session 4"] = "Id=4\nState=closing\n";
  homes["ann"] = "/home/ann";
  sessions_list("2 " + uid() + " ann seat0 tty2");
  session("2", "x11");
  process(300, "/usr/bin/xfce4-panel\0"s, "DISPLAY=:0\0XAUTHORITY=/run/ann/xauth\0"s);
  DesktopSession got = refresh(bobs);
  EXPECT_EQ(got.sid, "2");
  EXPECT_EQ(got.display, ":0");
  EXPECT_EQ(got.home, "/home/ann");
  EXPECT_EQ(got.wayland_display, "");
  EXPECT_EQ(got.dbus_session_bus_address, "");

  // A Wayland session with Xwayland whose processes have shown nothing yet.
  sessions_list("6 " + uid() + " ann seat0 tty2");
  session("6", "wayland");
  fs::remove_all(proc());
  process(600, "/usr/bin/Xwayland\0:0\0"s, "PATH=/bin\0"s, "Xwayland");
  got = refresh(bobs);
  EXPECT_EQ(got.sid, "6");
  EXPECT_EQ(got.wayland_display, "");
  EXPECT_EQ(got.dbus_session_bus_address, "");
}

TEST_F(DesktopSessionTest, ATtySessionOnSeat0IsChosenAndServedAsX11) {
  sessions_list("5 " + uid() + " ann seat0 tty3");
  session("5", "tty");
  process(300, "ibus-daemon\0"s, "DISPLAY=:4\0XAUTHORITY=/a\0"s);
  const DesktopSession got = refresh();
  EXPECT_EQ(got.sid, "5");
  EXPECT_EQ(got.protocol, "x11");
  EXPECT_EQ(got.display, ":4");
  EXPECT_EQ(got.home, "");  // ann has no entry in the user database
}

// Where no session process names the display, the fall-backs in order: the login manager's
// local display, then `w`, then the X sockets, then ":0".
TEST_F(DesktopSessionTest, DisplayFallBacks) {
  struct Case {
    std::optional<std::string> loginctl;  // the Display answer; none: cannot start
    int loginctl_status;
    std::optional<std::string> w, ls;
    std::string display;
  };
  const std::string ls_both =
      "total 0\nsrwxrwxrwx 1 root root 0 Jan  1 10:00 X0\nsrwxrwxrwx 1 ann ann 0 Jan  1 10:01 X1\n";
  const std::vector<Case> cases = {
      {"Display=:5\n", 0, std::nullopt, std::nullopt, ":5"},
      {"Display=myhost:7", 0, std::nullopt, std::nullopt, ":7"},
      {"Display=localhost:10\n", 0, "", ls_both, ":1"},
      {"Display=:5\n", 1, std::nullopt, ls_both, ":1"},
      {std::nullopt, 0,
       " 10:00:00 up 1 day\nUSER TTY FROM LOGIN@\nann tty2 :2 09:00 1:00 0.1s gnome-session\n",
       std::nullopt, ":2"},
      {std::nullopt, 0, std::nullopt,
       "srwx 1 root root 0 Jan 1 X0\nsrwx 1 gdm gdm 0 Jan 1 X1024\nno socket here\n", ":1024"},
      {std::nullopt, 0, std::nullopt, std::nullopt, ":0"},
      {std::nullopt, 0, std::nullopt, "total 0\n", ":0"},
  };
  for (const Case& c : cases) {
    runner.answers.clear();
    runner.statuses.clear();
    sleeps = 0;
    sessions_list("2 " + uid() + " ann seat0 tty2");
    session("2", "x11");
    const std::string display_query = std::string(kLoginctl) + " show-session -p Display 2";
    if (c.loginctl) runner.answers[display_query] = *c.loginctl;
    runner.statuses[display_query] = c.loginctl_status;
    if (c.w) runner.answers["w ann"] = *c.w;
    if (c.ls) runner.answers["ls -l /tmp/.X11-unix/"] = *c.ls;
    vqz_common::log::LogCapture::get().clear();
    const DesktopSession got = refresh();
    EXPECT_EQ(got.display, c.display) << c.display;
    // Ten tries for the display and ten for the X authority, each followed by its pause.
    EXPECT_EQ(sleeps, 2 * kSessionSearchAttempts);
    if (!c.loginctl || c.loginctl_status != 0) {
      EXPECT_EQ(vqz_common::log::LogCapture::count(vqz_common::log::LogCapture::get().take(),
                                                   "Failed to get display for session 2: "),
                1u);
    }
  }
}

TEST_F(DesktopSessionTest, XAuthorityFallBacks) {
  struct Case {
    std::string user;
    std::string xorg_cmdline, xorg_environ;  // "" cmdline: no X server of the user
    std::vector<std::string> files, folders;
    std::map<std::string, std::string> homes;
    std::string xauth;
  };
  const std::vector<Case> cases = {
      {"ann",
       "/usr/lib/xorg/Xorg\0:0\0-auth\0/var/run/lightdm/root/:0\0-nolisten\0tcp\0"s,
       "",
       {"/var/run/lightdm/root/:0"},
       {},
       {},
       "/var/run/lightdm/root/:0"},
      {"ann",
       "/usr/lib/xorg/Xorg\0vt2\0-auth\0.Xauthority\0"s,
       "HOME=/home/ann\0"s,
       {},
       {"/home/ann"},
       {},
       "/home/ann/.Xauthority"},
      // No HOME in the server's environment: the user database's home, else /home.
      {"ann",
       "Xorg\0-auth\0.serverauth\0"s,
       "PATH=/bin\0"s,
       {},
       {"/srv/ann"},
       {{"ann", "/srv/ann"}},
       "/srv/ann/.serverauth"},
      {"ann", "Xorg\0-auth\0.serverauth\0"s, "", {}, {"/home"}, {}, "/home/.serverauth"},
      {"ann",
       "",
       "",
       {"/run/user/" + std::to_string(::geteuid()) + "/gdm/Xauthority"},
       {},
       {},
       "/run/user/" + std::to_string(::geteuid()) + "/gdm/Xauthority"},
      {"ann", "", "", {}, {"/srv/ann"}, {{"ann", "/srv/ann"}}, "/srv/ann/.Xauthority"},
      {"root", "", "", {}, {}, {}, "/root/.Xauthority"},
      {"bob", "", "", {"/home/bob/.Xauthority"}, {}, {}, "/home/bob/.Xauthority"},
      {"bob", "", "", {}, {}, {}, "/var/lib/bob/.Xauthority"},
  };
  for (const Case& c : cases) {
    fs::remove_all(proc());
    fs::remove_all(root());
    sessions_list("2 " + uid() + " " + c.user + " seat0 tty2");
    session("2", "x11");
    runner.answers[std::string(kLoginctl) + " show-session -p Display 2"] = "Display=:0\n";
    homes = c.homes;
    for (const auto& f : c.files) file(f);
    for (const auto& f : c.folders) folder(f);
    process(50, "grep\0Xorg\0-auth\0/etc/passwd\0"s, "");
    if (!c.xorg_cmdline.empty()) process(400, c.xorg_cmdline, c.xorg_environ);
    EXPECT_EQ(refresh().xauth, c.xauth) << c.user << " " << c.xauth;
  }
}

// An X server that ends while its environment is read leaves no HOME to go by, as one whose
// environment cannot be opened: its relative authority file is looked for in the user's home.
TEST_F(DesktopSessionTest, AnXServerEnvironmentThatFailsToReadFallsBackToTheUsersHome) {
  sessions_list("2 " + uid() + " ann seat0 tty2");
  session("2", "x11");
  runner.answers[std::string(kLoginctl) + " show-session -p Display 2"] = "Display=:0\n";
  homes = {{"ann", "/srv/ann"}};
  folder("/srv/ann");
  process(400, "Xorg\0-auth\0.serverauth\0"s, "");
  fs::remove(proc() / "400" / "environ");
  fs::create_directory(proc() / "400" / "environ");
  EXPECT_EQ(refresh().xauth, "/srv/ann/.serverauth");
}

TEST_F(DesktopSessionTest, TheTraysXAuthorityIsTakenFromItsProcess) {
  sessions_list("2 " + uid() + " ann seat0 tty2");
  session("2", "x11");
  process(300, "/opt/pelvantor/pelvantor   --tray\0"s, "DISPLAY=:3\0XAUTHORITY=/tmp/xauth-ann\0"s);
  const DesktopSession got = refresh();
  // The tray is no display source, so the display came from the fall-backs.
  EXPECT_EQ(got.display, ":0");
  EXPECT_EQ(got.xauth, "/tmp/xauth-ann");
  EXPECT_EQ(sleeps, kSessionSearchAttempts);
}

TEST_F(DesktopSessionTest, WaylandByThePortal) {
  sessions_list("4 " + uid() + " ann seat0 tty2");
  session("4", "wayland");
  homes["ann"] = "/home/ann";
  process(500, "/usr/libexec/xdg-desktop-portal\0"s,
          "WAYLAND_DISPLAY=wayland-0\0DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\0"s);
  DesktopSession got = refresh();
  EXPECT_EQ(got.protocol, "wayland");
  EXPECT_EQ(got.home, "/home/ann");
  EXPECT_EQ(got.wayland_display, "wayland-0");
  EXPECT_EQ(got.dbus_session_bus_address, "unix:path=/run/user/1000/bus");
  EXPECT_EQ(got.display, "");
  EXPECT_EQ(sleeps, 0);
  // A tracked Wayland session reads its values again on every turn; a portal without its
  // session bus is asked ten times.
  process(500, "/usr/libexec/xdg-desktop-portal\0"s, "WAYLAND_DISPLAY=wayland-1\0"s);
  got = refresh(got);
  EXPECT_EQ(got.wayland_display, "wayland-1");
  EXPECT_EQ(got.dbus_session_bus_address, "");
  EXPECT_EQ(sleeps, kSessionSearchAttempts);
}

TEST_F(DesktopSessionTest, WaylandByXwayland) {
  sessions_list("4 " + uid() + " ann seat0 tty2");
  session("4", "wayland");
  process(600, "/usr/bin/Xwayland\0:0\0-rootless\0"s, "PATH=/bin\0"s, "Xwayland");
  // A portal with Wayland values only scores below a complete set.
  process(610, "xdg-desktop-portal\0"s, "WAYLAND_DISPLAY=wayland-0\0"s);
  process(620, "ibus-daemon\0"s,
          "DISPLAY=:0\0WAYLAND_DISPLAY=wayland-0\0DBUS_SESSION_BUS_ADDRESS=unix:bus\0"s);
  DesktopSession got = refresh();
  EXPECT_EQ(got.display, ":0");
  EXPECT_EQ(got.wayland_display, "wayland-0");
  EXPECT_EQ(got.dbus_session_bus_address, "unix:bus");
  EXPECT_EQ(got.xauth, "");
  EXPECT_EQ(sleeps, 0);

  // Only a display anywhere: the best partial set after ten tries.
  fs::remove_all(proc());
  process(600, "/usr/bin/Xwayland\0:0\0"s, "PATH=/bin\0"s, "Xwayland");
  process(630, "goa-daemon\0"s, "DISPLAY=:9\0"s);
  got = refresh(DesktopSession{});
  EXPECT_EQ(got.display, ":9");
  EXPECT_EQ(got.wayland_display, "");
  EXPECT_EQ(sleeps, kSessionSearchAttempts);
}

TEST_F(DesktopSessionTest, TheCachedUserAnswersWithoutACommand) {
  DesktopSession tracked;
  tracked.uid = "1000";
  tracked.username = "ann";
  set_cached_active_user(tracked);
  ASSERT_TRUE(get_cached_active_user());
  EXPECT_EQ(get_cached_active_user()->uid, "1000");
  EXPECT_EQ(get_active_username(sessions, dir.path() / "no-flatpak"), "ann");
  EXPECT_TRUE(runner.runs().empty());
  // Inside Flatpak the sandbox's own user, whoever sits at the desktop.
  file("/.flatpak-info");
  const auto me = base::platform::effective_user_name();
  EXPECT_EQ(get_active_username(sessions, root() / ".flatpak-info"), me.value_or("Unknown"));
  // A refresh without a user clears the cache, and the login manager is asked again.
  tracked.username.clear();
  set_cached_active_user(tracked);
  EXPECT_FALSE(get_cached_active_user());
  sessions_list("");
  EXPECT_EQ(get_active_username(sessions, dir.path() / "no-flatpak"), "");
  ASSERT_FALSE(runner.runs().empty());
  EXPECT_EQ(runner.runs().front(), kLoginctl);
}

// The cache is read from many threads while the watch loop writes it.
TEST_F(DesktopSessionTest, TheCacheIsReadAndWrittenFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) {
          DesktopSession s;
          s.uid = std::to_string(i);
          s.username = i % 2 ? "ann" : "";
          set_cached_active_user(s);
        } else if (auto user = get_cached_active_user()) {
          EXPECT_EQ(user->username, "ann");
          EXPECT_FALSE(user->uid.empty());
        }
      }
    });
  for (auto& thread : threads) thread.join();
}

TEST(DesktopSessionParsers, WAndSocketListings) {
  EXPECT_EQ(display_from_w_output("ann pts/0 10.0.0.2 09:00\nann tty7 :0.0 09:01\n"), ":0.0");
  EXPECT_EQ(display_from_w_output("ann\tseat0\t:1\n"), ":1");
  EXPECT_EQ(display_from_w_output("\xff\xfe :x\n:\n"), std::nullopt);
  EXPECT_EQ(display_from_x11_socket_listing("s 1 ann ann 0 X5\ns 1 bob bob 0 X6\n", "bob"), ":6");
  EXPECT_EQ(display_from_x11_socket_listing("s 1 ann ann 0 XX9\n", "bob"), "::9");
  EXPECT_EQ(display_from_x11_socket_listing("X\n", "ann"), ":");
  EXPECT_EQ(display_from_x11_socket_listing("total 0\n\n", "ann"), std::nullopt);
}

}  // namespace
}  // namespace libquorvane::platform::linux

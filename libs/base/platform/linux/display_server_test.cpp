// The display-server detection and the session choice over a scripted loginctl: what each
// command line answers is the test's table, and every run is recorded.
#include "libs/base/platform/linux/display_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/platform/linux/fake_command_runner.h"

namespace base::platform::linux {
namespace {

using testing::ScriptedRunner;

struct Fixture {
  ScriptedRunner runner;
  std::map<std::string, std::string> env;
  LoginSessions sessions{
      runner,
      [this](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [](const std::string& path) { return path == "/usr/bin/loginctl" || path == "/bin/sh"; }};

  // An active session `id` of type `type`.
  void session(const std::string& id, const std::string& type) {
    runner.answers["/usr/bin/loginctl show-session -p State " + id] = "State=active\n";
    runner.answers["/usr/bin/loginctl show-session -p Type " + id] = "Type=" + type + "\n";
  }
};

constexpr const char* kHeader = "SESSION  UID USER SEAT  TTY\n";

TEST(DisplayServer, ForcedKindIsReturnedWithoutRunningAnything) {
  for (const char* forced : {"wayland", "abc", ""}) {
    Fixture f;
    f.env["QUORVANE_FORCED_DISPLAY_SERVER"] = forced;
    EXPECT_EQ(f.sessions.detect_display_server(), forced);
    EXPECT_TRUE(f.runner.runs().empty());
  }
  // Not UTF-8: as if it were not set.
  Fixture f;
  f.env["QUORVANE_FORCED_DISPLAY_SERVER"] = "\xff";
  f.env["XDG_SESSION_TYPE"] = "wayland";
  f.runner.answers["/usr/bin/loginctl"] = "";
  f.runner.answers["/bin/sh -c cat /proc/self/sessionid"] = "4294967295";
  EXPECT_EQ(f.sessions.detect_display_server(), "wayland");
}

TEST(DisplayServer, NoLoginctlMeansX11WhateverTheSessionTypeSays) {
  Fixture f;
  f.env["XDG_SESSION_TYPE"] = "wayland";
  EXPECT_EQ(f.sessions.detect_display_server(), "x11");
}

// The seat0 greeter on Wayland is passed over; the second pass finds the X11 session of the
// other seat.
TEST(DisplayServer, AWaylandGreeterOnSeat0GivesWayToAnotherSeatsSession) {
  Fixture f;
  f.runner.answers["/usr/bin/loginctl"] = std::string(kHeader) +
                                          "     c1  120 gdm  seat0 tty1\n"
                                          "      7 1000 ann  seat1 tty7\n"
                                          "\n2 sessions listed.\n";
  f.session("c1", "wayland");
  f.session("7", "x11");
  EXPECT_EQ(f.sessions.detect_display_server(), "x11");
  EXPECT_EQ(f.sessions.get_seat0_session_values({0, 1, 2}, true),
            (std::vector<std::string>{"7", "1000", "ann"}));
  // Without the flag the greeter is the seat0 session.
  EXPECT_EQ(f.sessions.get_seat0_session_values({0, 2}, false),
            (std::vector<std::string>{"c1", "gdm"}));
}

TEST(DisplayServer, SessionTypes) {
  struct Case {
    std::string answer;
    std::optional<std::string> xdg;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"Type=wayland\n", std::nullopt, "wayland"},
      {"Type=x11", "wayland", "x11"},
      {"Type=tty\n", "wayland", "wayland"},
      {"Type=unspecified\n", std::nullopt, "x11"},
      {"", "", "x11"},
      {"Type=mir\u2003\n", std::nullopt, "mir"},  // trailing Unicode space stripped
      {" Type=x11", std::nullopt, " x11"},        // leading space stays
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.answers["/usr/bin/loginctl show-session -p Type 3"] = c.answer;
    if (c.xdg) f.env["XDG_SESSION_TYPE"] = *c.xdg;
    EXPECT_EQ(f.sessions.get_display_server_of_session("3"), c.kind) << c.answer;
  }
}

TEST(DisplayServer, ATtySessionOnSeat0IsStillChosen) {
  Fixture f;
  f.runner.answers["/usr/bin/loginctl"] = std::string(kHeader) + "2 1000 bob seat0 tty2\n";
  f.session("2", "tty");
  f.env["XDG_SESSION_TYPE"] = "wayland";
  EXPECT_EQ(f.sessions.detect_display_server(), "wayland");
  f.env.erase("XDG_SESSION_TYPE");
  EXPECT_EQ(f.sessions.detect_display_server(), "x11");
}

TEST(DisplayServer, NoActiveSessionGivesEmptyValuesAndTheLaterSources) {
  Fixture f;
  f.runner.answers["/usr/bin/loginctl"] = std::string(kHeader) + "2 1000 bob seat0 tty2\n";
  f.runner.answers["/usr/bin/loginctl show-session -p State 2"] = "State=closing\n";
  EXPECT_EQ(f.sessions.get_seat0_session_values({0, 1, 2}, false),
            (std::vector<std::string>{"", "", ""}));
  // The kernel's "no session" is passed over; the session type decides.
  f.runner.answers["/bin/sh -c cat /proc/self/sessionid"] = "4294967295";
  f.env["XDG_SESSION_TYPE"] = "wayland";
  EXPECT_EQ(f.sessions.detect_display_server(), "wayland");
  // A session id of the environment is asked first, then the kernel's.
  f.env["XDG_SESSION_ID"] = "5";
  f.session("5", "x11");
  EXPECT_EQ(f.sessions.detect_display_server(), "x11");
  f.env.erase("XDG_SESSION_ID");
  f.runner.answers["/bin/sh -c cat /proc/self/sessionid"] = "9";
  f.session("9", "wayland");
  f.env.erase("XDG_SESSION_TYPE");
  EXPECT_EQ(f.sessions.detect_display_server(), "wayland");
  // "loginctl" and "sh" were looked up once each.
  EXPECT_EQ(f.runner.count("which"), 0u);
}

// Only an answered list can say that no session is active; a list that could not be had says
// nothing, while a session chosen from a list whose command failed late still counts.
TEST(DisplayServer, AnUnansweredSessionListIsNoAnswerAboutTheSeat) {
  using Values = std::optional<std::vector<std::string>>;
  const std::string list = "/usr/bin/loginctl";
  Fixture f;
  f.session("2", "x11");
  EXPECT_EQ(f.sessions.answered_seat0_session_values({0, 2}, false), std::nullopt);
  EXPECT_EQ(f.sessions.get_seat0_session_values({0, 2}, false), (std::vector<std::string>{"", ""}));
  f.runner.answers[list] = "";
  f.runner.statuses[list] = 1;
  EXPECT_EQ(f.sessions.answered_seat0_session_values({0, 2}, false), std::nullopt);
  f.runner.answers[list] = std::string(kHeader) + "2 1000 bob seat0 tty2\n";
  EXPECT_EQ(f.sessions.answered_seat0_session_values({0, 2}, false), (Values{{"2", "bob"}}));
  f.runner.statuses.clear();
  f.runner.answers["/usr/bin/loginctl show-session -p State 2"] = "State=closing\n";
  EXPECT_EQ(f.sessions.answered_seat0_session_values({0, 2}, false), (Values{{"", ""}}));
}

TEST(DisplayServer, FlatpakRunsLoginctlOnTheHostWithSeparateWords) {
  Fixture f;
  f.env["FLATPAK_ID"] = "org.pelvantor.Pelvantor";
  f.runner.answers["flatpak-spawn --host /usr/bin/loginctl show-session -p State 4"] = "active";
  EXPECT_TRUE(f.sessions.is_session_active("4"));
  // A host without flatpak-spawn: loginctl directly.
  f.runner.answers.clear();
  f.runner.answers["/usr/bin/loginctl show-session -p State 4"] = "State=active";
  EXPECT_TRUE(f.sessions.is_session_active("4"));
  EXPECT_EQ(f.runner.runs().back(), "/usr/bin/loginctl show-session -p State 4");
  f.runner.answers.clear();
  EXPECT_FALSE(f.sessions.is_session_active("4"));
}

TEST(DisplayServer, LinesThatAreNoSessionsAreSkipped) {
  Fixture f;
  f.runner.answers["/usr/bin/loginctl"] =
      "SESSION UID USER SEAT\r\n"   // four pieces, but no session: inactive
      "3 sessions listed. seat0\n"  // a count line
      "x seat0\n"                   // fewer than four pieces
      "8  1000  ann  seat0\r\n";
  f.session("8", "x11");
  EXPECT_EQ(f.sessions.get_seat0_session_values({0, 2, 9}, false),
            (std::vector<std::string>{"8", "ann", ""}));
}

// The cache is_x11 keeps: a thousand questions on eight threads cost one detection.
TEST(DisplayServer, TheCachedAnswerRunsOneDetectionForManyThreads) {
  Fixture f;
  f.runner.answers["/usr/bin/loginctl"] = std::string(kHeader) + "2 1000 ann seat0 tty2\n";
  f.session("2", "wayland");
  EXPECT_EQ(f.sessions.detect_display_server(), "wayland");
  const std::size_t one_detection = f.runner.count("/usr/bin/loginctl");
  ASSERT_GE(one_detection, 2u);
  f.runner.clear_runs();

  DisplayServerCache cache([&f] { return f.sessions.detect_display_server(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&cache] {
      for (int i = 0; i < 125; ++i) EXPECT_FALSE(cache.is_x11());
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(f.runner.count("/usr/bin/loginctl"), one_detection);
}

// What a real logind answered (testdata/loginctl, written by the container tests of
// src/platform/linux with PELVANTOR_LOGINCTL_TEXTS set): "$ " lines name a command, the lines
// after it are its output, and "\\ no newline" marks an output without a final line break.
std::map<std::string, std::string> transcript(const std::string& name) {
  const char* root = std::getenv("PELVANTOR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/libs/base/platform/linux/testdata/loginctl/" +
                   name);
  EXPECT_TRUE(in) << name;
  std::map<std::string, std::string> answers;
  std::string* output = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("$ ")) {
      std::string command = line.substr(2);
      for (const auto& [program, path] :
           {std::pair{"loginctl", "/usr/bin/loginctl"}, std::pair{"sh", "/bin/sh"}}) {
        if (command.starts_with(std::string(program) + " ") || command == program)
          command = path + command.substr(std::string(program).size());
      }
      output = &answers[command];
    } else if (output && line == "\\ no newline") {
      if (!output->empty()) output->pop_back();
    } else if (output) {
      *output += line + "\n";
    }
  }
  return answers;
}

TEST(DisplayServer, RealLoginctlTexts) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> seat0, seat0_without_wayland_greeter;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"x11-on-seat0.txt", {}, {"42", "1000", "ann"}, {"42", "1000", "ann"}, "x11"},
      {"wayland-on-seat0.txt", {}, {"35", "1000", "ann"}, {"35", "1000", "ann"}, "wayland"},
      // A text console opened after the Wayland session holds seat0; its kind comes from the
      // environment.
      {"tty-over-wayland.txt", {}, {"41", "1000", "ann"}, {"41", "1000", "ann"}, "x11"},
      {"tty-over-wayland.txt",
       {{"XDG_SESSION_TYPE", "wayland"}},
       {"41", "1000", "ann"},
       {"41", "1000", "ann"},
       "wayland"},
      // gdm's Wayland greeter on seat0 beside the user's X11 session without a seat.
      {"wayland-greeter-beside-seatless-x11.txt",
       {},
       {"39", "1001", "gdm"},
       {"37", "1000", "ann"},
       "x11"},
      // The same beside the user's session on a second seat, and an X11 greeter, which is kept.
      {"wayland-greeter-beside-seat1-x11.txt",
       {},
       {"62", "1001", "gdm"},
       {"65", "1000", "ann"},
       "x11"},
      {"x11-greeter-on-seat0.txt", {}, {"68", "1001", "gdm"}, {"68", "1001", "gdm"}, "x11"},
      // The greeter alone, with no session of this process: nothing is found.
      {"wayland-greeter-alone.txt", {}, {"39", "1001", "gdm"}, {"", "", ""}, "x11"},
      {"wayland-greeter-alone.txt",
       {{"XDG_SESSION_ID", "39"}},
       {"39", "1001", "gdm"},
       {"", "", ""},
       "wayland"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.answers = transcript(c.file);
    f.env = c.env;
    EXPECT_EQ(f.sessions.get_seat0_session_values({0, 1, 2}, false), c.seat0) << c.file;
    EXPECT_EQ(f.sessions.get_seat0_session_values({0, 1, 2}, true), c.seat0_without_wayland_greeter)
        << c.file;
    EXPECT_EQ(f.sessions.detect_display_server(), c.kind) << c.file;
  }
}

TEST(SplitUnicodeWhitespace, EveryWhiteSpaceCharacterSplits) {
  EXPECT_EQ(split_unicode_whitespace("a\u00a0b\u3000c\td\u2028e  f"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(split_unicode_whitespace("\xff x"), (std::vector<std::string>{"\xff", "x"}));
  EXPECT_TRUE(split_unicode_whitespace(" \u0085 ").empty());
}

TEST(FindCommandPath, BinThenUsrBinThenWhichThenTheName) {
  ScriptedRunner runner;
  EXPECT_EQ(find_command_path("sh", runner, [](const std::string& p) { return p == "/bin/sh"; }),
            "/bin/sh");
  EXPECT_EQ(find_command_path("x", runner, [](const std::string& p) { return p == "/usr/bin/x"; }),
            "/usr/bin/x");
  runner.answers["which y"] = "/opt/y/bin/y\n";
  EXPECT_EQ(find_command_path("y", runner, [](const std::string&) { return false; }),
            "/opt/y/bin/y");
  EXPECT_EQ(find_command_path("z", runner, [](const std::string&) { return false; }), "z");
}

TEST(SystemCommandRunner, RunsAProgramWithSeparateWords) {
  auto done =
      system_command_runner().run("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\"", "a b", "c;d"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->out, "a b|c;d|");
  EXPECT_EQ(done->status, 0);
  EXPECT_FALSE(system_command_runner().run("/nonexistent/program", {}));
}

// This process's peak resident memory in KiB since the last reset of the peak; none when the
// kernel does not tell.
std::optional<long> resident_peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

TEST(SystemCommandRunner, AnOutputBeyondTheBoundNeverFillsTheCallersMemory) {
  // Many times the bound, as a program that writes without end gives within its time.
  constexpr std::size_t kWritten = 16 * kCommandOutputLimit;
  if (!reset_resident_peak()) GTEST_SKIP() << "the peak of the resident memory cannot be reset";
  const auto before = resident_peak_kib();
  ASSERT_TRUE(before);
  auto done = system_command_runner().run(
      "/bin/sh", {"-c", "head -c " + std::to_string(kWritten) + " /dev/zero"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->out.size(), kCommandOutputLimit);
  const auto peak = resident_peak_kib();
  ASSERT_TRUE(peak);
  // The bound with the growth of its buffer (and the sanitizer's share), not what was written.
  EXPECT_LT(static_cast<std::size_t>(*peak - *before) * 1024, 6 * kCommandOutputLimit);
}

}  // namespace
}  // namespace base::platform::linux

// ctest-label: container
// The display-server detection, the login-session queries, the process environment scan and
// sudo against a real systemd-logind, system bus and sudo in a container (SystemdContainer).
// This program is its own probe: inside the container it runs one query and prints the answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "src/platform/linux/process_env.h"
#include "tests/support/systemd_container.h"
#include "tests/support/wait_until.h"

namespace libquorvane::platform::linux {
namespace {

using base::platform::linux::LoginSessions;
using test_support::SystemdContainer;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "|" : "") + pieces[i];
  return out;
}

// The real runner, writing each distinct command it ran and its output to a transcript: the
// texts loginctl gave, for the replay tests of the session queries (display_server_test.cpp).
class TranscriptRunner final : public base::platform::linux::CommandRunner {
 public:
  explicit TranscriptRunner(const std::string& path) : out_(path) {}

  base::Result<base::platform::linux::CommandOutput> run(
      const std::string& program, const std::vector<std::string>& args) override {
    auto done = base::platform::linux::system_command_runner().run(program, args);
    std::string line = std::filesystem::path(program).filename().string();
    for (const std::string& arg : args) line += " " + arg;
    if (done && seen_.insert(line).second) {
      out_ << "$ " << line << "\n" << done->out;
      if (!done->out.empty() && done->out.back() != '\n') out_ << "\n\\ no newline\n";
      out_.flush();
    }
    return done;
  }

 private:
  std::ofstream out_;
  std::set<std::string> seen_;
};

// The login-session answers for the sessions named in PROBE_SESSIONS.
void probe_sessions() {
  TranscriptRunner runner("/tmp/loginctl-transcript.txt");
  LoginSessions sessions(runner);
  for (const std::string& id : words(env_or_empty("PROBE_SESSIONS"))) {
    std::cout << "active." << id << "=" << sessions.is_session_active(id) << "\n";
    std::cout << "type." << id << "=" << sessions.get_display_server_of_session(id) << "\n";
  }
  std::cout << "seat0=" << joined(sessions.get_seat0_session_values({0, 1, 2}, false)) << "\n";
  std::cout << "seat0_no_wayland_greeter="
            << joined(sessions.get_seat0_session_values({0, 1, 2}, true)) << "\n";
  std::cout << "detect=" << base::platform::linux::detect_display_server() << "\n";
  std::cout << "detect_recorded=" << sessions.detect_display_server() << "\n";
}

// The variables PROBE_KEYS of the newest process of PROBE_UID matching PROBE_PATTERN.
void probe_env() {
  const auto found = get_env_of_user_process(
      env_or_empty("PROBE_UID"), env_or_empty("PROBE_PATTERN"), words(env_or_empty("PROBE_KEYS")));
  for (const auto& [key, value] : found) std::cout << "env." << key << "=" << value << "\n";
  for (const std::string& uid : words(env_or_empty("PROBE_XWAYLAND_UIDS"))) {
    std::cout << "xwayland." << uid << "="
              << xwayland_runs_for_uid(uid == "any" ? std::nullopt : parse_uid_text(uid)) << "\n";
  }
}

// Runs before any test when the container tests start this program inside.
const bool probed = [] {
  const std::string probe = env_or_empty("PELVANTOR_CONTAINER_PROBE");
  if (probe.empty()) return false;
  if (probe == "sessions") probe_sessions();
  if (probe == "env") probe_env();
  std::cout.flush();
  std::exit(probe == "sessions" || probe == "env" ? 0 : 2);
}();

class ContainerTest : public test_support::BootedContainerTest {
 protected:
  // The probe's name=value lines.
  std::map<std::string, std::string> probe(const std::string& name,
                                           std::map<std::string, std::string> env = {}) {
    auto answers = probe_answers(name, std::move(env), std::chrono::seconds(120));
    EXPECT_EQ(answers["detect_recorded"], answers["detect"]);
    keep_transcript(name);
    return answers;
  }

  // With PELVANTOR_LOGINCTL_TEXTS naming a folder, the session probe's transcript is kept there
  // as <test>-<n>.txt (how the replay data of display_server_test.cpp were made).
  void keep_transcript(const std::string& probe) {
    const char* folder = std::getenv("PELVANTOR_LOGINCTL_TEXTS");
    if (!folder || probe != "sessions") return;
    auto text = box_->run({"cat", "/tmp/loginctl-transcript.txt"});
    ASSERT_TRUE(text && text->success());
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::ofstream(std::filesystem::path(folder) /
                  (std::string(test->name()) + "-" + std::to_string(++transcripts_) + ".txt"))
        << text->out;
  }

  SystemdContainer::Session session(const std::string& user, const std::string& type,
                                    const std::string& session_class = "user",
                                    const std::string& seat = "seat0") {
    SystemdContainer::SessionOptions options;
    options.user = user;
    options.type = type;
    options.session_class = session_class;
    options.seat = seat;
    auto started = box_->start_session(options);
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : SystemdContainer::Session{};
  }

  // ann's X11 desktop on `seat` and gdm's Wayland greeter on seat0, both active: the greeter is
  // the seat0 session, passed over when asked.
  std::pair<SystemdContainer::Session, SystemdContainer::Session> greeter_beside_desktop(
      const std::string& seat) {
    EXPECT_TRUE(box_->add_user("ann", "ann-pass"));
    EXPECT_TRUE(box_->add_user("gdm", "gdm-pass"));
    const auto desktop = session("ann", "x11", "user", seat);
    const auto greeter = session("gdm", "wayland", "greeter", "seat0");
    if (desktop.id.empty() || greeter.id.empty()) {
      ADD_FAILURE() << "no sessions";
      return {desktop, greeter};
    }
    auto answers = probe("sessions", {{"PROBE_SESSIONS", desktop.id + " " + greeter.id}});
    EXPECT_EQ(answers["active." + greeter.id], "1");
    EXPECT_EQ(answers["active." + desktop.id], "1");
    EXPECT_EQ(answers["seat0"], greeter.id + "|1001|gdm");
    EXPECT_EQ(answers["seat0_no_wayland_greeter"], desktop.id + "|1000|ann");
    EXPECT_EQ(answers["detect"], "x11");
    return {desktop, greeter};
  }

  int transcripts_ = 0;
};

TEST_F(ContainerTest, X11SessionOnSeat0IsTheDesktop) {
  ASSERT_TRUE(box_->add_user("ann", "ann-pass"));
  const auto x11 = session("ann", "x11");
  ASSERT_FALSE(x11.id.empty());
  auto answers = probe("sessions", {{"PROBE_SESSIONS", x11.id + " 999"}});
  EXPECT_EQ(answers["active." + x11.id], "1");
  EXPECT_EQ(answers["type." + x11.id], "x11");
  // An unknown session: loginctl fails, which is "not active" and the fall-back kind.
  EXPECT_EQ(answers["active.999"], "0");
  EXPECT_EQ(answers["type.999"], "x11");
  EXPECT_EQ(answers["seat0"], x11.id + "|1000|ann");
  EXPECT_EQ(answers["seat0_no_wayland_greeter"], x11.id + "|1000|ann");
  EXPECT_EQ(answers["detect"], "x11");
}

TEST_F(ContainerTest, InsideFlatpakLoginctlRunsOnTheHostWithSeparateWords) {
  ASSERT_TRUE(box_->add_user("ann", "ann-pass"));
  const auto wayland = session("ann", "wayland");
  ASSERT_FALSE(wayland.id.empty());
  // The sandbox's door to the host, here the container itself: it notes its words, one a line.
  SystemdContainer::RunOptions stub;
  stub.stdin_data.emplace(
      "#!/bin/sh\nprintf '%s\\n' \"$@\" >>/tmp/flatpak-spawn.log\n[ \"$1\" = --host ] && shift\n"
      "exec \"$@\"\n");
  ASSERT_TRUE(box_->run({"tee", "/usr/local/bin/flatpak-spawn"}, stub));
  ASSERT_TRUE(box_->run({"chmod", "755", "/usr/local/bin/flatpak-spawn"}));
  auto answers = probe("sessions", {{"FLATPAK_ID", "org.pelvantor.Pelvantor"}});
  EXPECT_EQ(answers["seat0"], wayland.id + "|1000|ann");
  EXPECT_EQ(answers["detect"], "wayland");
  auto log = box_->run({"cat", "/tmp/flatpak-spawn.log"});
  ASSERT_TRUE(log);
  EXPECT_NE(log->out.find("--host\n/bin/loginctl\nshow-session\n-p\nType\n" + wayland.id + "\n"),
            std::string::npos)
      << log->out;
}

TEST_F(ContainerTest, WaylandSessionIsDetectedAndATtySessionFallsBackToTheEnvironment) {
  ASSERT_TRUE(box_->add_user("ann", "ann-pass"));
  const auto wayland = session("ann", "wayland");
  ASSERT_FALSE(wayland.id.empty());
  auto answers = probe("sessions", {{"PROBE_SESSIONS", wayland.id}});
  EXPECT_EQ(answers["type." + wayland.id], "wayland");
  EXPECT_EQ(answers["detect"], "wayland");

  // A text console takes seat0 over; its kind is the caller's XDG_SESSION_TYPE, else "x11".
  const auto tty = session("ann", "tty");
  ASSERT_FALSE(tty.id.empty());
  answers = probe("sessions", {{"PROBE_SESSIONS", tty.id + " " + wayland.id}});
  EXPECT_EQ(answers["active." + tty.id], "1");
  EXPECT_EQ(answers["active." + wayland.id], "0");
  EXPECT_EQ(answers["seat0"], tty.id + "|1000|ann");
  EXPECT_EQ(answers["detect"], "x11");
  answers = probe("sessions", {{"XDG_SESSION_TYPE", "wayland"}});
  EXPECT_EQ(answers["detect"], "wayland");
}

TEST_F(ContainerTest, WaylandGreeterOnSeat0IsPassedOverForAnActiveUserSessionWithoutASeat) {
  // The user's desktop without a seat; the greeter started after it holds seat0.
  const auto [desktop, greeter] = greeter_beside_desktop("");
  ASSERT_FALSE(desktop.id.empty() || greeter.id.empty());

  // The greeter alone: nothing is selected, and nothing else names a session.
  ASSERT_TRUE(box_->run({"systemctl", "stop", desktop.unit}));
  auto answers = probe("sessions");
  EXPECT_EQ(answers["seat0"], greeter.id + "|1001|gdm");
  EXPECT_EQ(answers["seat0_no_wayland_greeter"], "||");
  EXPECT_EQ(answers["detect"], "x11");
  answers = probe("sessions", {{"XDG_SESSION_ID", greeter.id}});
  EXPECT_EQ(answers["detect"], "wayland");
}

TEST_F(ContainerTest, WaylandGreeterOnSeat0GivesWayToASessionOfASecondSeat) {
  ASSERT_TRUE(box_->add_seat("seat1"));
  const auto [desktop, greeter] = greeter_beside_desktop("seat1");
  ASSERT_FALSE(desktop.id.empty() || greeter.id.empty());

  // The same greeter on X11 is the desktop.
  ASSERT_TRUE(box_->run({"systemctl", "stop", greeter.unit}));
  const auto x11_greeter = session("gdm", "x11", "greeter", "seat0");
  ASSERT_FALSE(x11_greeter.id.empty());
  auto answers = probe("sessions");
  EXPECT_EQ(answers["seat0_no_wayland_greeter"], x11_greeter.id + "|1001|gdm");
}

TEST_F(ContainerTest, UserProcessesAreFoundByCommandLineAndXwaylandByProgramName) {
  ASSERT_TRUE(box_->add_user("ann", "ann-pass"));
  ASSERT_TRUE(box_->add_user("bob", "bob-pass"));
  const std::map<std::string, std::string> older{{"DISPLAY", ":7"}, {"XAUTHORITY", "/old"}};
  const std::map<std::string, std::string> newer{
      {"DISPLAY", ":8"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
  base::Result<pid_t> started;
  ASSERT_TRUE(started = box_->start_process("ann", "xfce4-panel", {"sleep", "infinity"}, older))
      << started.error().message();
  ASSERT_TRUE(started = box_->start_process("ann", "xfce4-panel", {"sleep", "infinity"}, newer))
      << started.error().message();
  // Another user's process of the same name, and one of ann's whose name does not match.
  ASSERT_TRUE(started = box_->start_process("bob", "xfce4-panel", {"sleep", "infinity"},
                                            {{"DISPLAY", ":9"}}))
      << started.error().message();
  ASSERT_TRUE(started =
                  box_->start_process("ann", "xterm", {"sleep", "infinity"}, {{"DISPLAY", ":10"}}))
      << started.error().message();

  auto answers = probe("env", {{"PROBE_UID", "1000"},
                               {"PROBE_PATTERN", "xfce4-panel"},
                               {"PROBE_KEYS", "DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS"}});
  EXPECT_EQ(answers["env.DISPLAY"], ":8");
  EXPECT_EQ(answers["env.XAUTHORITY"], "");
  EXPECT_EQ(answers["env.DBUS_SESSION_BUS_ADDRESS"], "unix:path=/run/user/1000/bus");
  answers = probe(
      "env", {{"PROBE_UID", "1001"}, {"PROBE_PATTERN", "xfce4-panel"}, {"PROBE_KEYS", "DISPLAY"}});
  EXPECT_EQ(answers["env.DISPLAY"], ":9");
  answers = probe(
      "env", {{"PROBE_UID", "1000"}, {"PROBE_PATTERN", "gnome-shell"}, {"PROBE_KEYS", "DISPLAY"}});
  EXPECT_EQ(answers["env.DISPLAY"], "");

  // An Xwayland is known by its program's name (not its argv[0]) and its owner.
  answers = probe("env", {{"PROBE_XWAYLAND_UIDS", "1000 1001 any"}});
  EXPECT_EQ(answers["xwayland.any"], "0");
  ASSERT_TRUE(box_->run({"cp", "/usr/bin/sleep", "/usr/local/bin/Xwayland"}));
  ASSERT_TRUE(started = box_->start_process("bob", "", {"/usr/local/bin/Xwayland", "infinity"}))
      << started.error().message();
  ASSERT_TRUE(started = box_->start_process("ann", "Xwayland", {"sleep", "infinity"}))
      << started.error().message();
  answers = probe("env", {{"PROBE_XWAYLAND_UIDS", "1000 1001 any"}});
  EXPECT_EQ(answers["xwayland.1000"], "0");
  EXPECT_EQ(answers["xwayland.1001"], "1");
  EXPECT_EQ(answers["xwayland.any"], "1");
}

// On a root desktop a set-user-ID program another user started runs with root's effective id,
// so its /proc folder is root's, yet its command line and environment are that user's: here a
// sudo of bob's waiting for a password that never comes, started under a session process's
// name. It is not one of root's session processes, however new it is.
TEST_F(ContainerTest, AnotherUsersSetuidProcessIsNotTakenForRoots) {
  ASSERT_TRUE(box_->add_user("bob", "bob-pass", "bob ALL=(ALL:ALL) ALL"));
  base::Result<pid_t> started;
  ASSERT_TRUE(started = box_->start_process("root", "xdg-desktop-portal", {"sleep", "infinity"},
                                            {{"DISPLAY", ":0"}}))
      << started.error().message();
  ASSERT_TRUE(started = box_->start_process(
                  "bob", "",
                  {"/bin/bash", "-c", "sleep infinity | exec -a xdg-desktop-portal sudo -S true"},
                  {{"DISPLAY", ":9"}}))
      << started.error().message();
  // The sudo is up once a process of the name belongs to root in /proc.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        auto owners = box_->run(
            {"sh", "-c",
             "for d in /proc/[0-9]*; do grep -qa '^xdg-desktop-portal' $d/cmdline 2>/dev/null && "
             "grep -q '^Uid:.1000' $d/status && stat -c %u $d; done"});
        return owners && owners->out == "0\n";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << "bob's sudo did not start";

  auto answers = probe(
      "env",
      {{"PROBE_UID", "0"}, {"PROBE_PATTERN", "xdg-desktop-portal"}, {"PROBE_KEYS", "DISPLAY"}});
  EXPECT_EQ(answers["env.DISPLAY"], ":0");
}

TEST_F(ContainerTest, RealSudoTakesTheRightPasswordAndRefusesAWrongOne) {
  ASSERT_TRUE(box_->add_user("ann", "ann-pass", "ann ALL=(ALL:ALL) ALL"));
  ASSERT_TRUE(box_->add_user("bob", "bob-pass"));
  auto as = [&](const std::string& user, const std::string& password) {
    // sudo -S reads the password from standard input; -k forgets any earlier success.
    SystemdContainer::RunOptions options;
    options.stdin_data = password + "\n";
    auto done = box_->run(
        {"runuser", "-u", user, "--", "sudo", "-k", "-S", "-p", "password:", "id", "-u"}, options);
    EXPECT_TRUE(done);
    return done ? *done : base::ProcessOutput{};
  };
  const auto right = as("ann", "ann-pass");
  EXPECT_EQ(right.exit_code, 0) << right.err;
  EXPECT_EQ(right.out, "0\n");
  const auto wrong = as("ann", "not-the-pass");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("Sorry, try again."), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.out, "");
  // A right password of a user without a sudoers line.
  const auto unlisted = as("bob", "bob-pass");
  EXPECT_EQ(unlisted.exit_code, 1);
  EXPECT_NE(unlisted.err.find("bob is not in the sudoers file"), std::string::npos) << unlisted.err;
}

}  // namespace
}  // namespace libquorvane::platform::linux

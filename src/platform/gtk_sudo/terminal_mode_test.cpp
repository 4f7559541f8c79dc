// ctest-label: integration
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "src/platform/gtk_sudo/child.h"
#include "tests/support/fake_commands.h"
#include "tests/support/stub_sudo.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

namespace fs = std::filesystem;
using test_support::kPasswordMarker;
using test_support::sh_quote;

std::string read_all(const fs::path& path) { return base::read_file(path).value_or(""); }

// The role ("gtk-sudo-test-role -gtk-sudo cmd <command>") in a tmux pane of its own server;
// when the role ends, the pane's shell writes its exit code to a file.
class TerminalRole {
 public:
  // `redirect` follows the role's words in the pane's shell line ("> file").
  TerminalRole(const test_support::FakeCommands& fakes, const std::string& command,
               const std::string& path_env = {}, const std::string& redirect = {}) {
    const std::string path = path_env.empty() ? fakes.path_env() : path_env;
    std::string line = "env PATH=" + sh_quote(path) +
                       " GTK_SUDO_TEST_LOG=" + sh_quote(log().string()) + " " +
                       sh_quote(GTK_SUDO_TEST_ROLE_PATH) + " -gtk-sudo cmd " + sh_quote(command) +
                       " " + redirect + "; echo $? > " + sh_quote(status_file().string()) +
                       "; stty -a > " + sh_quote(stty_file().string()) + "; sleep 30";
    auto started = tmux({"new-session", "-d", "-s", "role", "-x", "150", "-y", "40", line});
    EXPECT_TRUE(started && started->exit_code == 0) << (started ? started->err : "");
  }
  ~TerminalRole() { tmux({"kill-server"}); }

  base::Result<base::ProcessOutput> tmux(std::vector<std::string> args) const {
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", (dir_.path() / "tmux.sock").string(), "-f",
                                  "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    return base::run_process(argv, options);
  }

  std::string screen() const {
    auto out = tmux({"capture-pane", "-p", "-t", "role"});
    return out ? out->out : std::string();
  }
  // Waits until the pane shows `text` `count` times.
  bool wait_for_screen(const std::string& text, std::size_t count = 1) const {
    for (int i = 0; i < 3000; ++i) {
      std::string s = screen();
      std::size_t seen = 0;
      for (std::size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1))
        ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void type(const std::string& text) const {
    tmux({"send-keys", "-t", "role", "-l", text});
    tmux({"send-keys", "-t", "role", "Enter"});
  }
  void keys(const std::string& key) const { tmux({"send-keys", "-t", "role", key}); }

  bool ended() const { return fs::exists(status_file()) && !read_all(status_file()).empty(); }
  // The role's exit code; -1 when it did not end within a minute.
  int exit_code() const {
    for (int i = 0; i < 6000 && !ended(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended()) return -1;
    return std::stoi(read_all(status_file()));
  }
  fs::path log() const { return dir_.path() / "role.log"; }
  // Whether the pane's terminal echoes once the role has ended.
  bool echo_after_end() const {
    for (int i = 0; i < 3000 && read_all(stty_file()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream in(read_all(stty_file()));
    for (std::string word; in >> word;)
      if (word == "echo") return true;
    return false;
  }
  std::string log_text() const { return read_all(log()); }

 private:
  fs::path status_file() const { return dir_.path() / "status"; }
  fs::path stty_file() const { return dir_.path() / "stty"; }
  test_support::TempDir dir_;
};

TEST(TerminalMode, AskedPasswordsGoToSudoAndNowhereElse) {
  test_support::FakeCommands fakes;
  test_support::StubSudo stub(fakes, {.banner = "We trust you have received the usual lecture."});
  test_support::TempDir dir;
  const fs::path out = dir.path() / "out";
  const std::string command = "sleep 0.5; echo done > " + out.string();
  TerminalRole role(fakes, command);

  ASSERT_TRUE(role.wait_for_screen("[sudo] password for ann:")) << role.screen();
  EXPECT_NE(role.screen().find("usual lecture"), std::string::npos);
  role.type("wrong-password");
  ASSERT_TRUE(role.wait_for_screen("Sorry, try again.")) << role.screen();
  ASSERT_TRUE(role.wait_for_screen("[sudo] password for ann:", 2)) << role.screen();
  role.type(kPasswordMarker);

  // While the command runs, no process shows the password.
  std::string seen;
  while (!role.ended()) {
    seen += test_support::proc_file_showing(kPasswordMarker);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, "");
  EXPECT_EQ(role.exit_code(), 0) << role.log_text();
  EXPECT_EQ(read_all(out), "done\n");
  EXPECT_EQ(stub.answers("sudo"), (std::vector<std::string>{"wrong", "right"}));

  ASSERT_EQ(stub.calls("sudo").size(), 1u);
  EXPECT_EQ(stub.calls("sudo")[0], (std::vector<std::string>{sudo_shell_path(), "-c", command}));
  const auto environments = stub.environments("sudo");
  ASSERT_EQ(environments.size(), 1u);
  for (const auto& [name, value] : environments[0])
    EXPECT_EQ(value.find(kPasswordMarker), std::string::npos) << name;
  EXPECT_EQ(environments[0].at("LC_ALL"), "C");

  const std::string log = role.log_text();
  EXPECT_NE(log.find("waitpid status: exited with 0"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPasswordMarker), std::string::npos) << log;
  // Echo was off on both terminals: the password was never shown.
  EXPECT_EQ(role.screen().find(kPasswordMarker), std::string::npos) << role.screen();
  EXPECT_EQ(role.screen().find("wrong-password"), std::string::npos) << role.screen();
}

TEST(TerminalMode, EndOfInputStopsTheChild) {
  test_support::FakeCommands fakes;
  test_support::StubSudo stub(fakes);
  TerminalRole role(fakes, "true");
  ASSERT_TRUE(role.wait_for_screen("[sudo] password for ann:")) << role.screen();
  role.keys("C-d");
  EXPECT_EQ(role.exit_code(), 255) << role.log_text();
  EXPECT_TRUE(stub.answers("sudo").empty());
  // The stub ends on SIGINT: no kill was needed.
  EXPECT_EQ(role.log_text().find("Force killing"), std::string::npos) << role.log_text();
  EXPECT_NE(role.log_text().find("waitpid status: killed by signal 2"), std::string::npos)
      << role.log_text();
  EXPECT_TRUE(role.echo_after_end());
}

TEST(TerminalMode, ACharacterSplitBetweenReadsIsKeptWhole) {
  test_support::FakeCommands fakes;
  test_support::StubSudo stub(fakes, {.prompts = false});
  test_support::TempDir dir;
  const fs::path out = dir.path() / "out";
  // 1023 bytes, then a two-byte character across the first read's end.
  TerminalRole role(fakes, "printf '%1023s\\303\\251\\n' x", {}, "> " + sh_quote(out.string()));
  EXPECT_EQ(role.exit_code(), 0) << role.log_text();
  const std::string text = read_all(out);
  EXPECT_EQ(text.size(), 1023u + 2 + 2) << text;
  EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_NE(text.find("x\xc3\xa9\r\n"), std::string::npos);
}

TEST(TerminalMode, SudoGivingUpEndsTheRoleWithItsCode) {
  test_support::FakeCommands fakes;
  test_support::StubSudo stub(fakes, {.attempts = 2});
  TerminalRole role(fakes, "true");
  ASSERT_TRUE(role.wait_for_screen("[sudo] password for ann:")) << role.screen();
  role.type("wrong-1");
  ASSERT_TRUE(role.wait_for_screen("[sudo] password for ann:", 2)) << role.screen();
  role.type("wrong-2");
  EXPECT_EQ(role.exit_code(), 1) << role.log_text();
  EXPECT_TRUE(role.wait_for_screen("sudo: 2 incorrect password attempts")) << role.screen();
  EXPECT_EQ(stub.answers("sudo"), (std::vector<std::string>{"wrong", "wrong"}));

  test_support::FakeCommands other;
  test_support::StubSudo fatal(other, {.fatal_line = "sudo: a terminal is required"});
  TerminalRole second(other, "true");
  EXPECT_EQ(second.exit_code(), 1) << second.log_text();
  EXPECT_TRUE(second.wait_for_screen("sudo: a terminal is required")) << second.screen();
}

// Lines typed while the child reads nothing fill the pty beyond what it holds: the rest waits
// for room, and nothing is lost or reordered. (One line goes to the child per pass of the
// relay, so the lines are long.)
TEST(TerminalMode, MoreInputThanThePtyHoldsWaitsForTheChild) {
  test_support::FakeCommands fakes;
  test_support::StubSudo stub(fakes, {.prompts = false});
  test_support::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path started = dir.path() / "started";
  constexpr int kLines = 100;
  TerminalRole role(fakes, "stty -echo; touch " + started.string() + "; sleep 4; head -n " +
                               std::to_string(kLines) + " > " + out.string());
  for (int i = 0; i < 3000 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string paste;
  for (int i = 0; i < kLines; ++i)
    paste += std::to_string(i) + " " + std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
  const fs::path paste_file = dir.path() / "paste";
  std::ofstream(paste_file) << paste;
  // send-keys refuses a command this long; a pasted buffer is typed as it is.
  role.tmux({"load-buffer", paste_file.string()});
  role.tmux({"paste-buffer", "-d", "-t", "role"});
  EXPECT_EQ(role.exit_code(), 0) << role.log_text();
  EXPECT_EQ(read_all(out), paste);
}

TEST(TerminalMode, TheRoleEndsWithTheChildsCode) {
  test_support::FakeCommands fakes;
  test_support::StubSudo stub(fakes, {.prompts = false});
  TerminalRole role(fakes, "echo 'bytes: \xc3\xa9t\xc3\xa9'; exit 3");
  EXPECT_EQ(role.exit_code(), 3) << role.log_text();
  EXPECT_TRUE(role.wait_for_screen("bytes: \xc3\xa9t\xc3\xa9")) << role.screen();
}

TEST(TerminalMode, AMissingSudoIsShownAndFails) {
  test_support::TempDir empty;
  test_support::FakeCommands fakes;
  TerminalRole role(fakes, "true", empty.path().string());
  EXPECT_EQ(role.exit_code(), 255) << role.log_text();
  EXPECT_TRUE(role.wait_for_screen("sudo: execvp error: Err(ENOENT)")) << role.screen();
}

TEST(TerminalMode, StandardInputFromAFileEndsAtOnce) {
  test_support::FakeCommands fakes;
  test_support::StubSudo stub(fakes);
  test_support::TempDir dir;
  const fs::path input = dir.path() / "input";
  std::ofstream(input) << kPasswordMarker << "\n";
  const fs::path log = dir.path() / "role.log";
  base::ProcessOptions options;
  options.env = {{"PATH", fakes.path_env()}, {"GTK_SUDO_TEST_LOG", log.string()}};
  options.timeout = std::chrono::seconds(60);
  auto run = base::run_process(
      {"/bin/sh", "-c",
       sh_quote(GTK_SUDO_TEST_ROLE_PATH) + " -gtk-sudo cmd true < " + sh_quote(input.string())},
      options);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->exit_code, 255);
  const std::string text = read_all(log);
  EXPECT_NE(text.find("error Parent error: ENOTTY"), std::string::npos) << text;
  EXPECT_TRUE(stub.answers("sudo").empty());
}

}  // namespace
}  // namespace libquorvane::platform::gtk_sudo

// A real bash on a pseudo-terminal, fed to the terminal views as the terminal service feeds them,
// and the protocol rendered from what they keep.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "libs/base/atomic_file.h"
#include "src/internal_relay/host_views/fake_protocol_source.h"
#include "src/internal_relay/host_views/protocol_render.h"
#include "src/internal_relay/host_views/terminal_command_view.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;
namespace ts = server::terminal_service;

constexpr const char* kKey = "ts_0c7d9a52-1b1e-4f3a-9d2e-5a6b7c8d9e0f";
constexpr std::uint16_t kRows = 24, kCols = 80;

class BashTerminal {
 public:
  explicit BashTerminal(const std::filesystem::path& dir) {
    host_.deps.activity_name = [](const std::string& key) {
      return key == kKey ? std::string("Agent") : std::string();
    };
    winsize ws{kRows, kCols, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::chdir(dir.c_str());
      const std::string home = "HOME=" + dir.string();
      char* const argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("--norc"),
                            const_cast<char*>("--noprofile"), const_cast<char*>("-i"), nullptr};
      char* const envp[] = {const_cast<char*>("PS1=user@host:~$ "),
                            const_cast<char*>("TERM=xterm"),
                            const_cast<char*>("LC_ALL=C.UTF-8"),
                            const_cast<char*>("PATH=/usr/bin:/bin"),
                            const_cast<char*>(home.c_str()),
                            const_cast<char*>("HISTFILE=/dev/null"),
                            nullptr};
      ::execve("/bin/bash", argv, envp);
      ::_exit(127);
    }
  }
  ~BashTerminal() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads the shell's output into the view until `done` holds or the shell ends (a minute at
  // most, so a broken shell fails the test instead of hanging it).
  template <typename Done>
  bool read_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(host_.views.mutex);
        if (done(view())) return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return done(view());
      std::lock_guard lock(host_.views.mutex);
      ts::terminal_view_feed(view(), std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return false;
  }
  // A fresh line under the cursor: not the one the last input was typed on (which carries its
  // mark until the shell moves on).
  static bool fresh_line(const ts::TerminalView& v) {
    return v.screen.lines()[v.screen.cursor_line_index()].mark == 0;
  }
  bool at_prompt() {
    return read_until([](ts::TerminalView& v) {
      return fresh_line(v) && v.screen.cursor_line_text() == "user@host:~$" &&
             !v.screen.alternate_active();
    });
  }
  void type(std::string_view input) {
    ts::terminal_view_record_input(host_, kKey, 1, kRows, kCols, input);
    ASSERT_EQ(::write(master_, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  void wait_exit() {
    read_until([](ts::TerminalView&) { return false; });
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    std::lock_guard lock(host_.views.mutex);
    view().closed = true;
  }
  ts::TerminalHost& host() { return host_; }
  bool reading_hidden_line() const {
    termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
  }

 private:
  ts::TerminalView& view() {
    return ts::terminal_view_get_or_create(host_.views, kKey, 1, kRows, kCols);
  }
  ts::TerminalHost host_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Times and dates of the run as fixed marks, so the result can be compared.
std::string without_times(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\d\d:\d\d:\d\d)"), "hh:mm:ss");
  return std::regex_replace(text, std::regex(R"(\d\d\.\d\d\.\d\d\d\d)"), "dd.mm.yyyy");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with the golden file; PELVANTOR_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(PELVANTOR_HOST_VIEWS_TESTDATA) + "/" + name;
  if (const char* update = std::getenv("PELVANTOR_UPDATE_GOLDEN"); update && *update == '1') {
    ASSERT_TRUE(base::write_file_atomic(path, actual).has_value());
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << name;
}

TEST(BashProtocol, ACommandSessionOfRealBashRendersAsTheGoldenFiles) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  test_support::TempDir dir;
  for (const char* name : {"alpha.txt", "beta.log", "gamma"})
    ASSERT_TRUE(base::write_file_atomic(dir.path() / name, "x").has_value());
  BashTerminal bash(dir.path());
  ASSERT_TRUE(bash.started());
  ASSERT_TRUE(bash.at_prompt());
  bash.type("ls\r");
  ASSERT_TRUE(bash.at_prompt());
  bash.type("read -s secret\r");
  // The secret is typed once `read -s` reads: a line at a time with the echo off (the line
  // editor at a prompt reads without lines).
  ASSERT_TRUE(bash.read_until([&bash](ts::TerminalView& v) {
    return BashTerminal::fresh_line(v) && v.screen.cursor_line_text().empty() &&
           bash.reading_hidden_line();
  }));
  bash.type("geheim12\r");
  // read -s shows not even the line break: the next prompt comes on the line the input was
  // typed on.
  ASSERT_TRUE(bash.read_until(
      [](ts::TerminalView& v) { return v.screen.cursor_line_text() == "user@host:~$"; }));
  bash.type("clear\r");
  ASSERT_TRUE(bash.at_prompt());
  bash.type("tput smcup; echo im Vollbild; tput rmcup\r");
  ASSERT_TRUE(bash.at_prompt());
  bash.type("seq 4000\r");
  ASSERT_TRUE(bash.at_prompt());
  bash.type("exit\r");
  bash.wait_exit();

  FakeProtocolSource lists;
  lists.terminals = terminal_view_rows(bash.host());
  ASSERT_EQ(lists.terminals.size(), 1u);
  const TerminalViewRow& row = lists.terminals[0];
  ASSERT_EQ(row.commands.size(), 7u);
  EXPECT_EQ(row.commands[0].output_lines, (std::vector<std::string>{"alpha.txt  beta.log  gamma"}));
  EXPECT_EQ(row.commands[2].command_text,
            "(Eingabe mit 8 Zeichen, die das Terminal nicht anzeigt)");
  EXPECT_FALSE(row.waiting);
  for (const auto& command : row.commands) EXPECT_TRUE(command.complete);

  AgentRegistry agents;
  base::FakeClock clock{std::chrono::system_clock::time_point(1772442330s)};
  ProtocolRenderer renderer(lists, agents, clock);
  expect_golden("bash_tab0.html", without_times(renderer.render_protocol_html().parts[0]));
  expect_golden("bash_protocol.txt", without_times(renderer.ir_protocol_log()));
}

}  // namespace
}  // namespace libquorvane::internal_relay

#include "src/platform/gtk_sudo/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_sudo.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::gtk_sudo {

void PrintTo(const ChildCommandLine& line, std::ostream* os) {
  *os << line.program;
  for (const auto& arg : line.args) *os << " [" << arg << "]";
}

namespace {

using vqz_common::log::LogCapture;

TEST(ShellQuote, QuotesOnlyWordsTheShellWouldSplitOrExpand) {
  struct Case {
    std::string word;
    bool wrap;
    std::string want;
  };
  const Case cases[] = {
      {"ls", true, "ls"},
      {"abc", true, "abc"},
      {"", true, ""},
      {"a;b", true, "'a;b'"},
      {"a b", true, "'a b'"},
      {"a b", false, "a b"},
      {"it's", true, "'it'\\''s'"},
      {"it's", false, "it'\\''s"},
      {"a\\b", true, "a\\b"},  // a backslash alone is left as it is
      {"a\tb", true, "'a\tb'"},
      {"a\nb", true, "'a\nb'"},
      {"x]", true, "'x]'"},
      {"[x", true, "'[x'"},
      {"a^b", true, "'a^b'"},
      {"$HOME", true, "'$HOME'"},
      {"`id`", true, "'`id`'"},
      {"a|b~c", true, "'a|b~c'"},
      {"a=b", true, "'a=b'"},
      {"a,b", true, "'a,b'"},
      {"a{b}", true, "'a{b}'"},
      {"path/to-file_1.txt:@%+", true, "path/to-file_1.txt:@%+"},
      {"\xff\xfe", true, "\xff\xfe"},  // bytes that are not UTF-8 pass through
      {"\xff 'x", true, "'\xff '\\''x'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.word, c.wrap), c.want) << "word: " << c.word;
  }
}

TEST(ChildCommandLine, SudoGivesTheShellTheWordsJoinedAsOneScript) {
  EXPECT_EQ(child_command_line(std::nullopt, {"cp -f 'x' y; systemctl enable z;"}, "/bin/sh"),
            (ChildCommandLine{"sudo", {"/bin/sh", "-c", "cp -f 'x' y; systemctl enable z;"}}));
  EXPECT_EQ(child_command_line(std::nullopt, {"echo", "a b"}, "/usr/bin/sh"),
            (ChildCommandLine{"sudo", {"/usr/bin/sh", "-c", "echo a b"}}));
  EXPECT_EQ(child_command_line(std::nullopt, {}, "sh"),
            (ChildCommandLine{"sudo", {"sh", "-c", ""}}));
}

TEST(ChildCommandLine, SuRunsSudoWithTheCommandQuotedOnce) {
  EXPECT_EQ(child_command_line("bob", {"cp -f 'x' y; systemctl enable z;"}, "/bin/sh"),
            (ChildCommandLine{"su",
                              {"-", "bob", "-c",
                               "sudo -S /bin/sh -c 'cp -f '\\''x'\\'' y; systemctl enable z;'"}}));
  EXPECT_EQ(child_command_line("ann", {"true"}, "/bin/sh"),
            (ChildCommandLine{"su", {"-", "ann", "-c", "sudo -S /bin/sh -c 'true'"}}));
}

TEST(SudoShellPath, IsResolvedOnceToAnExistingShell) {
  const std::string& path = sudo_shell_path();
  EXPECT_EQ(&path, &sudo_shell_path());
  EXPECT_TRUE(path == "/bin/sh" || path == "/usr/bin/sh") << path;
}

// Runs the child command line in a forked child; its standard error goes to `err_file`.
int run_child_exec(const std::optional<std::string>& su_user, const std::vector<std::string>& words,
                   const std::string& err_file) {
  auto exec = SudoChildExec::make(su_user, words);
  if (!exec) {
    ADD_FAILURE() << exec.error().message();
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(76);
    exec->exec();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string read_all(const std::filesystem::path& path) {
  return base::read_file(path).value_or("");
}

TEST(SudoChildExec, RunsSudoWithTheShellInTheCLocale) {
  test_support::FakeCommands fakes;
  fakes.install_path();
  test_support::StubSudo stub(fakes, {.prompts = false});
  test_support::TempDir dir;
  const auto out = dir.path() / "out";
  int status = run_child_exec(std::nullopt, {"echo ran > " + out.string()}, dir.path() / "err");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_all(dir.path() / "err");
  EXPECT_EQ(read_all(out), "ran\n");
  ASSERT_EQ(stub.calls("sudo").size(), 1u);
  EXPECT_EQ(stub.calls("sudo")[0],
            (std::vector<std::string>{sudo_shell_path(), "-c", "echo ran > " + out.string()}));
  ASSERT_EQ(stub.environments("sudo").size(), 1u);
  EXPECT_EQ(stub.environments("sudo")[0]["LC_ALL"], "C");
}

TEST(SudoChildExec, AMissingSudoIsReportedOnStandardError) {
  test_support::TempDir dir;
  test_support::ScopedEnv env({{"PATH", dir.path().string()}});
  int status = run_child_exec(std::nullopt, {"true"}, dir.path() / "err");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(read_all(dir.path() / "err"), "sudo: execvp error: Err(ENOENT)\n");
}

TEST(SudoChildExec, AnArgumentWithANulByteIsRefusedBeforeTheFork) {
  auto exec = SudoChildExec::make(std::string("bo\0b", 4), {"true"});
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().message(), "nul byte found in provided data at position: 2");
  EXPECT_EQ(exec.error().kind(), base::ErrorKind::kInvalidData);
  EXPECT_FALSE(SudoChildExec::make(std::nullopt, {std::string("a\0", 2)}).has_value());
}

TEST(SudoChildExec, ALocaleOfTheCallerIsReplaced) {
  test_support::FakeCommands fakes;
  fakes.install_path();
  test_support::StubSudo stub(fakes, {.prompts = false});
  test_support::TempDir dir;
  test_support::ScopedEnv env(std::map<std::string, std::string>{{"LC_ALL", "de_DE.UTF-8"}});
  int status = run_child_exec(std::nullopt, {"true"}, dir.path() / "err");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_all(dir.path() / "err");
  ASSERT_EQ(stub.environments("sudo").size(), 1u);
  EXPECT_EQ(stub.environments("sudo")[0]["LC_ALL"], "C");
  EXPECT_EQ(std::getenv("LC_ALL"), std::string("de_DE.UTF-8")) << "the caller's own was changed";
}

// The refusal is the caller's log line, and the child still ends as a failed one does.
TEST(StartSudoChild, ARefusedCommandLineIsLoggedAndItsChildEndsWith255) {
  LogCapture::get().clear();
  auto child = start_sudo_child(std::string("bo\0b", 4), {"true"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = wait_sudo_child(child->pid);
  ::close(child->master);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE(WIFEXITED(*status)) << wait_status_text(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "Child error: nul byte found in provided data at position: 2"),
            1u);
}

// The graphical mode forks from its worker thread while GTK's threads run: the child must get
// to its exec whatever the other threads were doing with the heap at the fork.
TEST(StartSudoChild, ForksFromAThreadWhileOthersAllocate) {
  test_support::FakeCommands fakes;
  fakes.add("sudo");
  fakes.install_path();
  std::atomic<bool> done{false};
  std::vector<std::thread> allocators;
  for (int t = 0; t < 3; ++t) {
    allocators.emplace_back([&done, t] {
      std::vector<std::string> held;
      while (!done.load(std::memory_order_relaxed)) {
        held.emplace_back(64 + 37 * (held.size() % 50) + t, 'x');
        if (held.size() > 200) held.clear();
        (void)std::getenv("PATH");
      }
    });
  }
  constexpr int kRounds = 200;
  int ran = 0;
  std::thread forker([&] {
    for (int round = 0; round < kRounds; ++round) {
      auto child = start_sudo_child(std::nullopt, {"true"});
      if (!child) break;
      // A child stuck before its exec never ends: give up on it after a minute.
      int status = -1;
      for (int poll = 0; poll < 6000; ++poll) {
        if (::waitpid(child->pid, &status, WNOHANG) == child->pid) break;
        status = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (status == -1) {
        ::kill(child->pid, SIGKILL);
        ::waitpid(child->pid, nullptr, 0);
      }
      ::close(child->master);
      if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
      ++ran;
    }
  });
  forker.join();
  done = true;
  for (auto& t : allocators) t.join();
  EXPECT_EQ(ran, kRounds);
  EXPECT_EQ(fakes.calls("sudo").size(), static_cast<std::size_t>(ran));
}

// Reads the pty until its output ends with `tail`; what was read, or nothing at the end of the
// output.
std::optional<std::string> read_until(int master, const std::string& tail) {
  std::string seen;
  char buffer[256];
  while (!seen.ends_with(tail)) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

// The su form through the stubs in a real pty: su asks the user's password, then sudo asks
// it again, and the command survives both shells with its quotes.
TEST(StartSudoChild, SuRunsSudoWhichRunsTheCommand) {
  test_support::FakeCommands fakes;
  fakes.install_path();
  test_support::StubSudo stub(fakes, {.user = "bob"});
  test_support::TempDir dir;
  const auto out = dir.path() / "out";
  const std::string command = "printf '%s\\n' \"it's $((1 + 1))\" > " + out.string();
  auto child = start_sudo_child("bob", {command});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::string line = std::string(test_support::kPasswordMarker) + "\n";
  ASSERT_TRUE(read_until(child->master, "Password: "));
  ASSERT_EQ(::write(child->master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(read_until(child->master, "[sudo] password for bob: "));
  ASSERT_EQ(::write(child->master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto status = wait_sudo_child(child->pid);
  ::close(child->master);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0) << wait_status_text(*status);
  EXPECT_EQ(read_all(out), "it's 2\n");
  EXPECT_EQ(stub.answers("su"), (std::vector<std::string>{"right"}));
  EXPECT_EQ(stub.answers("sudo"), (std::vector<std::string>{"right"}));
  ASSERT_EQ(stub.calls("su").size(), 1u);
  EXPECT_EQ(stub.calls("su")[0], child_command_line("bob", {command}, sudo_shell_path()).args);
  ASSERT_EQ(stub.calls("sudo").size(), 1u);
  EXPECT_EQ(stub.calls("sudo")[0],
            (std::vector<std::string>{"-S", sudo_shell_path(), "-c", command}));
}

pid_t start_shell(const std::string& script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The shell has set its traps once it has written its file.
void wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(path));
}

TEST(StopSudoChild, AChildIgnoringSigintIsKilled) {
  test_support::TempDir dir;
  const auto ready = dir.path() / "ready";
  pid_t pid =
      start_shell("trap '' INT; touch " + ready.string() + "; while :; do sleep 0.05; done");
  wait_for_file(ready);
  LogCapture::get().clear();
  stop_sudo_child(pid);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Force killing child process"), 1u);
  auto status = wait_sudo_child(pid);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was left a zombie";
}

TEST(StopSudoChild, AChildEndingOnSigintIsReapedWithoutSigkill) {
  test_support::TempDir dir;
  const auto ready = dir.path() / "ready";
  pid_t pid =
      start_shell("trap 'exit 3' INT; touch " + ready.string() + "; while :; do sleep 0.05; done");
  wait_for_file(ready);
  LogCapture::get().clear();
  stop_sudo_child(pid);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Force killing"), 0u);
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was not reaped";
  // Its end is still known to a later wait, and a second stop touches nothing.
  stop_sudo_child(pid);
  auto status = wait_sudo_child(pid);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(StopSudoChild, StopsFromTwoThreadsWhileAWaitBlocks) {
  for (int round = 0; round < 20; ++round) {
    pid_t pid = start_shell("exec sleep 30");
    base::Result<int> waited = std::unexpected(base::Error("not run"));
    std::thread waiter([&] { waited = wait_sudo_child(pid); });
    std::thread a([&] { stop_sudo_child(pid); });
    std::thread b([&] { stop_sudo_child(pid); });
    a.join();
    b.join();
    waiter.join();
    ASSERT_TRUE(waited.has_value()) << waited.error().message();
    EXPECT_TRUE(WIFSIGNALED(*waited));
    EXPECT_EQ(::kill(pid, 0), -1);
  }
}

}  // namespace
}  // namespace libquorvane::platform::gtk_sudo

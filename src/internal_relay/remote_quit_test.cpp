#include "src/internal_relay/remote_quit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;

TEST(RemoteQuitTest, TheRefusalTable) {
  struct Case {
    bool is_server;
    std::size_t humans;
    bool agent;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      // The service would start the program again at once, whoever asks.
      {true, 0, true, kQuitRefusedAsService},
      {true, 1, false, kQuitRefusedAsService},
      {false, 0, true, std::nullopt},
      {false, 1, true, kQuitRefusedForAHuman},
      // A person asking is one of the humans counted.
      {false, 1, false, std::nullopt},
      {false, 2, false, kQuitRefusedForAHuman},
      {false, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto refusal = quit_refusal_for(c.is_server, c.humans, c.agent);
    EXPECT_EQ(refusal, c.refusal) << c.is_server << " " << c.humans << " " << c.agent;
  }
}

// The quit on a fake clock: the sleeps advance it, the thread body runs when the test says.
struct QuitFixture {
  base::FakeClock clock;
  std::mutex mutex;
  AuthedCounts counts;
  std::vector<std::string> events;
  std::function<void()> thread_body;
  // After this many polls every connection has gone (none: they stay).
  std::optional<int> close_after_polls;
  int polls = 0;

  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }

  RemoteQuitPorts ports(bool is_server = false) {
    return RemoteQuitPorts{
        .is_server = is_server,
        .authed_counts =
            [this] {
              if (close_after_polls && polls++ >= *close_after_polls) counts = {};
              return counts;
            },
        .end_all_sessions = [this] { record("end all sessions"); },
        .clock = &clock,
        .sleep = [this](std::chrono::milliseconds d) { clock.advance(d); },
        .start_thread =
            [this](std::function<void()> body) {
              record("thread");
              thread_body = std::move(body);
            },
        .kill_siblings =
            [this] { record("kill at " + std::to_string((clock.now().time_since_epoch() / 1ms))); },
        .exit_process = [this](int code) { record("exit " + std::to_string(code)); },
    };
  }
};

TEST(RemoteQuitTest, TheRequestReadsTheAuthenticatedConnections) {
  QuitFixture f;
  f.counts = {.all = 2, .humans = 1};
  ProgramRemoteQuit quit(f.ports());
  EXPECT_EQ(quit.remote_quit_refusal(true), std::string(kQuitRefusedForAHuman));
  EXPECT_EQ(quit.remote_quit_refusal(false), std::nullopt);
  f.counts = {};
  EXPECT_EQ(ProgramRemoteQuit(f.ports(true)).remote_quit_refusal(true),
            std::string(kQuitRefusedAsService));
}

TEST(RemoteQuitTest, EndsTheSessionsOnceAndExitsAfterTheyClosed) {
  auto& logs = vqz_common::log::LogCapture::get();
  logs.take();
  QuitFixture f;
  f.counts = {.all = 3, .humans = 0};
  f.close_after_polls = 4;
  ProgramRemoteQuit quit(f.ports());
  quit.handle_remote_quit();
  quit.handle_remote_quit();
  EXPECT_EQ(f.events, (std::vector<std::string>{"end all sessions", "thread"}));
  EXPECT_EQ(logs.count(logs.take(), "Ending the Pelvantor on the request of a connection"), 1u);

  ASSERT_TRUE(f.thread_body);
  f.thread_body();
  // Four polls saw connections, each followed by 50 ms of sleep, the fifth none: then 300 ms
  // more.
  EXPECT_EQ(f.events,
            (std::vector<std::string>{"end all sessions", "thread", "kill at 500", "exit 0"}));
}

TEST(RemoteQuitTest, AConnectionThatStaysIsWaitedForThreeSeconds) {
  QuitFixture f;
  f.counts = {.all = 1, .humans = 1};
  ProgramRemoteQuit quit(f.ports());
  quit.handle_remote_quit();
  ASSERT_TRUE(f.thread_body);
  f.thread_body();
  EXPECT_EQ(f.events.at(2), "kill at 3300");
  EXPECT_EQ(f.events.at(3), "exit 0");

  QuitFixture at_once;
  ProgramRemoteQuit quit_at_once(at_once.ports());
  quit_at_once.handle_remote_quit();
  at_once.thread_body();
  EXPECT_EQ(at_once.events.at(2), "kill at 300");
}

// Copies of a program at two paths: only those at the path asked for end.
TEST(RemoteQuitTest, KillsTheProcessesOfTheSameExecutableOnly) {
  test_support::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const fs::path same = dir.path() / "a" / "sleep";
  const fs::path other = dir.path() / "b" / "sleep";
  fs::copy_file("/bin/sleep", same);
  fs::copy_file("/bin/sleep", other);
  auto start = [](const fs::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t first = start(same);
  const pid_t second = start(same);
  const pid_t elsewhere = start(other);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(elsewhere, 0);
  // Until each child has executed its program, its executable is still this test's.
  auto runs = [](pid_t pid, const fs::path& program) {
    auto record = base::platform::read_process(pid);
    return record && record->exe == program;
  };
  for (int i = 0; i < 500 && !(runs(first, same) && runs(second, same) && runs(elsewhere, other));
       ++i)
    std::this_thread::sleep_for(10ms);

  int status = 0;
  EXPECT_EQ(kill_processes_of(same, first), std::vector<pid_t>{second});
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(kill_processes_of(same, ::getpid()), std::vector<pid_t>{first});
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(elsewhere, &status, WNOHANG), 0) << "the other copy must still run";
  ::kill(elsewhere, SIGKILL);
  ::waitpid(elsewhere, &status, 0);
}

}  // namespace
}  // namespace libquorvane::internal_relay

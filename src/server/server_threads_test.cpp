#include "src/server/server_threads.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ipc/ipc_test_support.h"
#include "src/server/service/fake_sleeper.h"

namespace libquorvane::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using service::testing::FakeSleeper;
using vqz_common::log::LogCapture;

// Holds the main endpoint on a thread of its own and keeps every value sent to it.
class EndpointHolder {
 public:
  bool ready() const { return endpoint_.ready(); }
  // Waits (up to `limit`) for a Close; true when one came.
  bool got_close(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited <= limit; waited += 10ms) {
      {
        std::lock_guard guard(mutex_);
        for (const auto& value : values_) {
          if (value == ipc::Data{ipc::data::Close{}}) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<ipc::Data> values_;
  // Last, so that it stops before what it writes goes.
  ipc::testing::InProcessEndpoint endpoint_{
      "", ipc::testing::answering([this](const ipc::Data& value) -> std::optional<ipc::Data> {
        std::lock_guard guard(mutex_);
        values_.push_back(value);
        return std::nullopt;
      })};
};

TEST(IpcEndpointThreadTest, HeldEndpointEndsTheProcessAndAServerAsksTheHolderToClose) {
  ipc::testing::IpcTestApp app;
  EndpointHolder holder;
  ASSERT_TRUE(holder.ready());
  for (const bool server_role : {false, true}) {
    SCOPED_TRACE(server_role);
    vqz_common::runtime::BlockingPool pool(2);
    ipc::IpcHandler handler({}, pool.lane(1));
    ipc::testing::FakeDesktopSessionSource desktop;
    IpcEndpointDeps deps = ipc_endpoint_deps(handler, pool.lane(1), desktop);
    deps.server_role = server_role;
    std::vector<int> exits;
    deps.exit_process = [&](int status) { exits.push_back(status); };
    LogCapture::get().clear();

    ipc_endpoint_thread(deps);

    EXPECT_THAT(exits, ::testing::ElementsAre(-1));
    const std::string log = LogCapture::get().text();
    EXPECT_EQ(LogCapture::count(log, "Failed to start ipc: "), 1u) << log;
    EXPECT_EQ(LogCapture::count(log, "ipc is occupied by another process, try kill it"),
              server_role ? 1u : 0u);
    EXPECT_EQ(holder.got_close(server_role ? 3000ms : 300ms), server_role);
  }
}

TEST(IpcEndpointThreadTest, EndpointThatServedToItsEndLeavesTheProcessAlone) {
  IpcEndpointDeps deps;
  deps.run_endpoint = []() -> base::Result<void> { return {}; };
  deps.server_role = true;
  bool asked = false;
  bool exited = false;
  deps.ask_holder_to_close = [&] { asked = true; };
  deps.exit_process = [&](int) { exited = true; };
  ipc_endpoint_thread(deps);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(exited);

  // An unreachable holder costs nothing but the attempt; a faulting request is ignored.
  deps.run_endpoint = []() -> base::Result<void> { return base::make_error("in use"); };
  deps.ask_holder_to_close = [&] {
    asked = true;
    throw std::runtime_error("no holder");
  };
  ipc_endpoint_thread(deps);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(exited);
}

// A folder another user planted holds no endpoint: the server says what is wrong once, asks no
// holder to close and tells nobody to kill a process that does not exist.
TEST(IpcEndpointThreadTest, PlantedFolderIsReportedOnceWithoutAskingAHolder) {
  IpcEndpointDeps deps;
  const base::Error planted = ipc::unsafe_ipc_dir_error("", 1000, 1001, "/tmp/quorvane-1000");
  deps.run_endpoint = [&]() -> base::Result<void> { return std::unexpected(planted); };
  deps.server_role = true;
  bool asked = false;
  int exits = 0;
  deps.ask_holder_to_close = [&] { asked = true; };
  deps.exit_process = [&](int) { ++exits; };
  LogCapture::get().clear();
  ipc_endpoint_thread(deps);
  const std::string log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log, "Failed to start ipc: " + planted.message()), 1u) << log;
  EXPECT_EQ(LogCapture::count(log, "ipc is occupied"), 0u) << log;
  EXPECT_FALSE(asked);
  EXPECT_EQ(exits, 1);
}

TEST(HeldKeyReleaseTest, EveryTenSecondsReleasesOnlyLongHeldKeys) {
  FakeSleeper sleeper;
  std::mutex mutex;
  std::vector<bool> calls;
  HeldKeys keys;
  keys.release_pressed_keys = [&](bool all) {
    std::lock_guard guard(mutex);
    calls.push_back(all);
  };
  std::jthread loop([&](std::stop_token stop) { held_key_release_loop(keys, sleeper, stop); });
  // Parked at its fourth pause: the third release is done before the stop is asked.
  const auto sleeps = sleeper.step_until_parked(3);
  EXPECT_THAT(sleeps, ::testing::ElementsAre(10s, 10s, 10s));
  loop.request_stop();
  sleeper.open();
  loop.join();
  std::lock_guard guard(mutex);
  EXPECT_THAT(calls, ::testing::ElementsAre(false, false, false));
}

pid_t fork_child(int how) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (how < 0) ::raise(-how);
    if (how == 0) ::pause();
    ::_exit(how);
  }
  return pid;
}

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the child's exit without reaping it.
void wait_exited(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(ChildReaperTest, ChildrenThatExitedTogetherGoInOnePassWithTheirStatusesAndDescriptors) {
  ChildProcesses children;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[1]);

  const pid_t exits3 = fork_child(3);
  const pid_t exits4 = fork_child(4);
  const pid_t killed = fork_child(-SIGKILL);
  const pid_t running = fork_child(0);
  ASSERT_GT(exits3, 0);
  ASSERT_GT(running, 0);
  auto a = std::make_shared<ChildProcess>(
      exits3, ChildProcess::Descriptors{.pidfd = pidfd_of(exits3), .stdout_fd = pipe_fds[0]});
  auto b = std::make_shared<ChildProcess>(exits4);
  auto c =
      std::make_shared<ChildProcess>(killed, ChildProcess::Descriptors{.pidfd = pidfd_of(killed)});
  auto d = std::make_shared<ChildProcess>(running,
                                          ChildProcess::Descriptors{.pidfd = pidfd_of(running)});
  auto stranger = std::make_shared<ChildProcess>(1);  // not ours: the wait fails
  // Pids that would name any child: asking must not reap the others' children.
  children.add(std::make_shared<ChildProcess>(-1));
  children.add(std::make_shared<ChildProcess>(0));
  EXPECT_TRUE(c->holds_descriptors());
  for (const auto& child : {a, b, stranger, c, d}) children.add(child);

  for (pid_t pid : {exits3, exits4, killed}) wait_exited(pid);
  EXPECT_EQ(children.reap_once(), 3u);
  EXPECT_EQ(children.size(), 4u);
  EXPECT_EQ(a->exit_code(), 3);
  EXPECT_EQ(b->exit_code(), 4);
  ASSERT_TRUE(c->exit_status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*c->exit_status()));
  EXPECT_EQ(WTERMSIG(*c->exit_status()), SIGKILL);
  EXPECT_FALSE(a->holds_descriptors());
  EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
  EXPECT_FALSE(d->exit_status().has_value());
  EXPECT_TRUE(d->holds_descriptors());
  // None of them is left a zombie: the pids are gone.
  for (pid_t pid : {exits3, exits4, killed}) EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  // The loop pauses 100 ms between passes and picks up the next one that ends.
  FakeSleeper sleeper;
  std::jthread loop([&](std::stop_token stop) { child_reaper_loop(children, sleeper, stop); });
  EXPECT_THAT(sleeper.step(1), ::testing::ElementsAre(100ms));
  ::kill(running, SIGTERM);
  wait_exited(running);
  sleeper.step(2);  // a whole pass lies between these two pauses
  loop.request_stop();
  sleeper.open();
  loop.join();
  EXPECT_EQ(children.size(), 3u);  // the stranger stays and is asked again
  ASSERT_TRUE(d->exit_status().has_value());
  EXPECT_EQ(WTERMSIG(*d->exit_status()), SIGTERM);
}

}  // namespace
}  // namespace libquorvane::server

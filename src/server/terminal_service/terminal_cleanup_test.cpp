#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::terminal_service {
namespace {
using namespace std::chrono_literals;
using vqz_common::log::LogCapture;

// The clock is handed in before the first service starts the clean-up thread, which reads it.
class TerminalCleanup : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  TerminalHost host_{TerminalDeps{.clock = &clock_}};
};

TEST_F(TerminalCleanup, IdleScanRetiresIdleServicesButKeepsPersistentOnesWithTerminals) {
  auto& clock = clock_;
  ASSERT_TRUE(terminal_service_get_or_create(host_, "idle-plain", false).has_value());
  ASSERT_TRUE(terminal_service_get_or_create(host_, "idle-empty", true).has_value());
  auto busy = terminal_service_get_or_create(host_, "idle-busy", true);
  ASSERT_TRUE(busy.has_value());
  {
    std::lock_guard lock((*busy)->mutex);
    (*busy)->sessions[1] = std::make_shared<TerminalSession>();
  }
  LogCapture::get().take();
  clock.advance(3599s);
  terminal_cleanup_step(host_, true);
  EXPECT_NE(terminal_service_get(host_, "idle-plain"), nullptr);
  clock.advance(2s);  // an hour and a second without actions
  terminal_cleanup_step(host_, true);
  EXPECT_EQ(terminal_service_get(host_, "idle-plain"), nullptr);
  EXPECT_NE(terminal_service_get(host_, "idle-empty"), nullptr);
  clock.advance(3600s);
  terminal_cleanup_step(host_, true);
  EXPECT_EQ(terminal_service_get(host_, "idle-empty"), nullptr);
  clock.advance(100'000s);
  terminal_cleanup_step(host_, true);
  EXPECT_NE(terminal_service_get(host_, "idle-busy"), nullptr);  // never, while it has terminals
  const auto logs = LogCapture::get().take();
  EXPECT_GE(LogCapture::count(logs, "Cleaning up idle non-persistent service: idle-plain"), 1u);
  EXPECT_GE(LogCapture::count(logs, "Cleaning up empty persistent service: idle-empty"), 1u);
  terminal_service_remove(host_, "idle-busy");
}

TEST_F(TerminalCleanup, EndedChildrenLeaveTheReapingListAndCountUntilThen) {
  const std::size_t base_count = terminal_session_count(host_);
  LogCapture::get().take();
  auto pid = base::spawn_process({"sleep", "30"});
  ASSERT_TRUE(pid.has_value());
  // Handed over alive: the clean-up thread (started by the service below) keeps a
  // running child in the list, so the count is stable until the child is killed.
  reap_child_later(host_, std::make_unique<ChildProcess>(*pid));
  ASSERT_TRUE(terminal_service_get_or_create(host_, "count-1", false).has_value());
  EXPECT_EQ(terminal_session_count(host_), base_count + 2);  // a service and a child
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (children_to_reap(host_) > 0 && std::chrono::steady_clock::now() < until) {
    terminal_cleanup_step(host_, false);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(children_to_reap(host_), 0u);
  EXPECT_EQ(::access(("/proc/" + std::to_string(*pid)).c_str(), F_OK), -1);  // no zombie
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "Process exited: Some(" + std::to_string(*pid) + ")"),
            1u);
  terminal_service_remove(host_, "count-1");
  EXPECT_EQ(terminal_session_count(host_), base_count);
}

// Hosts share nothing, and one that goes stops what it started: its clean-up thread ends (the
// sanitizer sees any later use) and the shell it still held is killed.
TEST_F(TerminalCleanup, AHostThatGoesStopsItsThreadAndShells) {
  auto pid = base::spawn_process({"sleep", "30"});
  ASSERT_TRUE(pid.has_value());
  {
    TerminalHost other{TerminalDeps{.clock = &clock_}};
    ASSERT_TRUE(terminal_service_get_or_create(other, "other-host", false).has_value());
    reap_child_later(other, std::make_unique<ChildProcess>(*pid));
    EXPECT_EQ(terminal_session_count(other), 2u);
    EXPECT_EQ(terminal_service_get(host_, "other-host"), nullptr);
    EXPECT_EQ(terminal_session_count(host_), 0u);
  }
  int status = 0;
  pid_t waited = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((waited = ::waitpid(*pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  if (waited == 0) ::kill(*pid, SIGKILL);
  ASSERT_EQ(waited, *pid) << "the shell outlived its host";
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace libquorvane::server::terminal_service

// integration
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/terminal_service/pty_service.h"
#include "src/server/terminal_service/terminal_loop.h"
#include "src/server/terminal_service/terminal_service.h"
#include "tests/support/process_counts.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::terminal_service {
namespace {
using namespace std::chrono_literals;
using test_support::wait_until;
using vqz_common::log::LogCapture;

std::vector<std::string> fds_of(pid_t pid) {
  std::vector<std::string> out;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

// "" when the process is gone (reaped).
std::string proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

bool gone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }
// The process has exited and waits to be reaped.
bool zombie(pid_t pid) { return proc_status(pid, "State").find("Z (zombie)") != std::string::npos; }

vqz::TerminalAction open_action(std::int32_t id, std::uint32_t rows = 24, std::uint32_t cols = 80) {
  vqz::TerminalAction a;
  a.mut_open().terminal_id = id;
  a.mut_open().rows = rows;
  a.mut_open().cols = cols;
  return a;
}
vqz::TerminalAction data_action(std::int32_t id, std::string_view text) {
  vqz::TerminalAction a;
  a.mut_data().terminal_id = id;
  a.mut_data().data = base::proto::Bytes(text);
  return a;
}
vqz::TerminalAction resize_action(std::int32_t id, std::uint32_t rows, std::uint32_t cols) {
  vqz::TerminalAction a;
  a.mut_resize().terminal_id = id;
  a.mut_resize().rows = rows;
  a.mut_resize().cols = cols;
  return a;
}
vqz::TerminalAction close_action(std::int32_t id) {
  vqz::TerminalAction a;
  a.mut_close().terminal_id = id;
  return a;
}

std::string payload(const vqz::TerminalData& d) {
  if (!d.compressed) return std::string(d.data.view());
  auto raw = vqz_common::compress::decompress(
      {reinterpret_cast<const std::uint8_t*>(d.data.view().data()), d.data.size()});
  return std::string(raw.begin(), raw.end());
}

class TerminalPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = test_support::open_descriptors();
    host_.deps.active_user = [] { return std::optional<std::string>("nobody"); };
    host_.deps.shell = [this] { return shell_; };
    id_ = std::string("pty-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    terminal_service_remove(host_, id_);
    terminal_service_remove(host_, id_ + "-b");
    EXPECT_TRUE(wait_until([this] { return children_to_reap(host_) == 0; }, 5s, 5ms))
        << "a shell was not reaped";
    for (pid_t pid : pids_) EXPECT_TRUE(wait_until([pid] { return gone(pid); }, 5s, 5ms)) << pid;
    EXPECT_EQ(test_support::open_descriptors(), fds_before_) << "a descriptor was left open";
  }

  vqz::TerminalOpened open(std::int32_t id, std::uint32_t rows = 24, std::uint32_t cols = 80) {
    auto r = run(open_action(id, rows, cols));
    EXPECT_TRUE(r && r->has_opened());
    if (!r || !r->has_opened()) return {};
    if (r->opened().pid) pids_.push_back(static_cast<pid_t>(r->opened().pid));
    return r->opened();
  }
  std::optional<vqz::TerminalResponse> run(const vqz::TerminalAction& a) {
    auto r = pty_service_run(host_, {id_, persistent_}, a);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : std::nullopt;
  }
  // Runs loop passes until `text` has been seen from terminal `tid` (and records everything).
  bool pass_until_text(std::int32_t tid, const std::string& text,
                       std::chrono::milliseconds limit = 10s) {
    return wait_until(
        [&] {
          pass();
          return output_[tid].find(text) != std::string::npos;
        },
        limit, 5ms);
  }
  void pass() {
    for (auto& r : terminal_service_pass(host_, id_)) {
      if (r.has_data()) output_[r.data().terminal_id] += payload(r.data());
      events_.push_back(r);
    }
  }

  // Built first, gone last: what a test started is stopped before it goes.
  TerminalHost host_;
  std::string id_;
  bool persistent_ = false;
  std::string shell_ = "/bin/sh";
  std::size_t fds_before_ = 0;
  std::vector<pid_t> pids_;
  std::map<std::int32_t, std::string> output_;
  std::vector<vqz::TerminalResponse> events_;
};

TEST_F(TerminalPtyTest, ShellRunsAsTheAllowedUserWithOnlyItsPty) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  const auto opened = open(1);
  EXPECT_EQ(opened.message, "Terminal opened");
  ASSERT_GT(opened.pid, 0u);
  const uid_t expected = ::geteuid() == 0 ? 65534 : ::geteuid();
  std::istringstream uid_line(proc_status(opened.pid, "Uid"));
  uid_t real_uid = 0, eff_uid = 0;
  uid_line >> real_uid >> eff_uid;
  EXPECT_EQ(real_uid, expected);
  EXPECT_EQ(eff_uid, expected);
  // Standard streams and whatever the shell opens itself are all its terminal.
  std::string slave;
  for (const auto& fd : fds_of(opened.pid)) {
    char target[256] = {};
    ::readlink(("/proc/" + std::to_string(opened.pid) + "/fd/" + fd).c_str(), target,
               sizeof target - 1);
    if (fd == "0") slave = target;
    if (std::string(target) == "/dev/tty") continue;  // its controlling terminal
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << fd << " " << target;
    EXPECT_EQ(target, slave) << fd;
  }
  // The controlling terminal is the pty; the shell leads its own session.
  ASSERT_TRUE(pass_until_text(1, "$"));
  run(data_action(1, "ps -o sid=,tty= -p $$; stat -c %a.%u $(tty)\n"));
  ASSERT_TRUE(pass_until_text(1, "600." + std::to_string(expected)));
  EXPECT_NE(output_[1].find(std::to_string(opened.pid) + " pts/"), std::string::npos) << output_[1];
}

// The shell starts from a login's environment: the server's own variables stay out, the
// locale and the user's name and home come in, and TERM names an xterm.
TEST_F(TerminalPtyTest, ShellGetsALoginEnvironmentWithATerminalType) {
  ::setenv("PELVANTOR_SERVER_ONLY", "server-secret", 1);
  ::setenv("LC_TIME", "C.UTF-8", 1);
  ::setenv("TERM", "dumb", 1);
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  open(1);
  ::unsetenv("PELVANTOR_SERVER_ONLY");
  ::unsetenv("LC_TIME");
  ::unsetenv("TERM");
  run(data_action(1, "stty -echo; env; echo E''ND\n"));
  ASSERT_TRUE(pass_until_text(1, "END\r\n"));
  const std::string& env = output_[1];
  EXPECT_EQ(env.find("server-secret"), std::string::npos) << env;
  EXPECT_NE(env.find("LC_TIME=C.UTF-8\r\n"), std::string::npos) << env;
  EXPECT_TRUE(env.find("TERM=xterm-256color\r\n") != std::string::npos ||
              env.find("TERM=xterm\r\n") != std::string::npos)
      << env;
  for (const char* name : {"HOME=/", "USER=", "LOGNAME=", "PATH=/usr/local/bin:/usr/bin:/bin"}) {
    EXPECT_NE(env.find(std::string("\n") + name), std::string::npos) << name << "\n" << env;
  }
}

TEST_F(TerminalPtyTest, NumberedStreamArrivesCompleteAndInOrder) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  open(1);
  run(data_action(
      1, "stty -echo; i=1; while [ $i -le 20000 ]; do echo $i; i=$((i+1)); done; echo E''ND\n"));
  ASSERT_TRUE(pass_until_text(1, "END\r\n", 60s));
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_NE(output_[1].find(expected), std::string::npos);
}

TEST_F(TerminalPtyTest, ResizeTakesLowSixteenBitsAndReachesTheWinchTrap) {
  shell_ = "/bin/bash";
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  open(1);
  run(data_action(1, "trap 'stty size' WINCH; echo REA''DY\n"));
  ASSERT_TRUE(pass_until_text(1, "READY\r\n"));
  run(resize_action(1, 70000, 100));
  ASSERT_TRUE(pass_until_text(1, "4464 100")) << output_[1];
}

TEST_F(TerminalPtyTest, ExitCodeFollowsTheLastOutputAndCloseReportsMinusOne) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  open(1);
  open(2);
  run(data_action(1, "echo last-words; exit 3\n"));
  ASSERT_TRUE(wait_until(
      [&] {
        pass();
        return !events_.empty() && events_.back().has_closed();
      },
      10s, 5ms));
  EXPECT_EQ(events_.back().closed().terminal_id, 1);
  EXPECT_EQ(events_.back().closed().exit_code, 3);
  EXPECT_NE(output_[1].find("last-words"), std::string::npos);
  auto closed = run(close_action(2));
  ASSERT_TRUE(closed && closed->has_closed());
  EXPECT_EQ(closed->closed().exit_code, -1);
  EXPECT_FALSE(run(close_action(2)).has_value());  // a second close: nothing
  EXPECT_FALSE(run(data_action(42, "x")).has_value());
}

// A shell that exits while its reader waits for room in a full output queue: what the terminal
// still holds comes before the end.
TEST_F(TerminalPtyTest, OutputBehindAFullQueueComesBeforeTheEnd) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  const auto opened = open(1);
  pass();  // the queue counts its stall from the last pass
  run(data_action(1, "head -c 4194304 /dev/zero | tr '\\0' a; echo; echo last-''words; exit 3\n"));
  ASSERT_TRUE(wait_until([&] { return zombie(static_cast<pid_t>(opened.pid)); }, 10s, 5ms));
  ASSERT_TRUE(wait_until(
      [&] {
        pass();
        return !events_.empty() && events_.back().has_closed();
      },
      30s, 5ms));
  EXPECT_EQ(events_.back().closed().exit_code, 3);
  EXPECT_NE(output_[1].find("last-words"), std::string::npos);
}

TEST_F(TerminalPtyTest, TakeoverRemapsTheLowestTerminalAndReplaysItsOutput) {
  persistent_ = true;
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, true).has_value());
  const auto three = open(3);
  open(5);
  run(data_action(3, "echo from-three\n"));
  ASSERT_TRUE(pass_until_text(3, "from-three\r\n"));
  // A new connection attaches: nothing is sent until a terminal is reopened.
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, true).has_value());
  run(data_action(3, "echo while-away\n"));
  std::this_thread::sleep_for(100ms);
  events_.clear();
  pass();
  EXPECT_TRUE(events_.empty());
  LogCapture::get().take();
  auto reopened = run(open_action(9));
  ASSERT_TRUE(reopened && reopened->has_opened());
  EXPECT_EQ(reopened->opened().message, "Reconnected to existing terminal with pending output");
  EXPECT_EQ(reopened->opened().pid, three.pid);
  EXPECT_EQ(reopened->opened().persistent_sessions, std::vector<std::int32_t>{5});
  EXPECT_TRUE(reopened->opened().replay_terminal_output);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "Remapping persistent session 3 -> 9 for reconnection"),
            1u);
  ASSERT_TRUE(pass_until_text(9, "while-away"));
  // The flag is spent: a further id gets a new shell.
  const auto ten = open(10);
  EXPECT_EQ(ten.message, "Terminal opened");
  EXPECT_TRUE(ten.persistent_sessions.empty());
  EXPECT_NE(ten.pid, three.pid);
}

TEST_F(TerminalPtyTest, RemovalClosesTheShellsPromptlyEvenWhenTheyAreBusy) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  open(1);
  open(2);
  run(data_action(1, "yes\n"));  // floods its output; nobody drains it
  run(data_action(2, "sleep 1000\n"));
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  LogCapture::get().take();
  terminal_service_remove(host_, id_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Removed service: " + id_), 1u);
  // Killed at once; reaped by the cleanup thread at its next look, however late that comes.
  for (pid_t pid : pids_) EXPECT_TRUE(wait_until([pid] { return gone(pid); }, 30s, 5ms)) << pid;
}

TEST_F(TerminalPtyTest, RootServerRefusesWithoutAUserOrForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root-run server switches users";
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  for (std::optional<std::string> user :
       {std::optional<std::string>(), std::optional<std::string>("root")}) {
    host_.deps.active_user = [user] { return user; };
    auto r = pty_service_run(host_, {id_, false}, open_action(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed to spawn command");
  }
  EXPECT_TRUE(terminal_service_get(host_, id_)->sessions.empty());
}

TEST_F(TerminalPtyTest, TerminalsPerServiceAreCapped) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  for (std::size_t i = 0; i < kMaxTerminalsPerService; ++i) open(static_cast<std::int32_t>(i));
  auto r = pty_service_run(host_, {id_, false}, open_action(1000));
  EXPECT_FALSE(r.has_value());
}

TEST_F(TerminalPtyTest, ServiceLimitCountAndUnknownService) {
  auto missing = pty_service_run(host_, {"no-such-service", false}, open_action(1));
  ASSERT_TRUE(missing && *missing && (*missing)->has_error());
  EXPECT_EQ((*missing)->error().message, "Terminal service no-such-service not found");

  const std::size_t before = terminal_session_count(host_);
  std::vector<std::string> ids;
  for (std::size_t i = terminal_session_count(host_); i < kMaxTerminalServices; ++i) {
    ids.push_back(id_ + "-" + std::to_string(i));
    ASSERT_TRUE(terminal_service_get_or_create(host_, ids.back(), false).has_value());
  }
  auto refused = terminal_service_get_or_create(host_, id_ + "-extra", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Maximum number of terminal services (100) reached");
  EXPECT_TRUE(
      terminal_service_get_or_create(host_, ids.front(), false).has_value());  // still found
  EXPECT_EQ(terminal_session_count(host_), kMaxTerminalServices);
  for (const auto& id : ids) terminal_service_remove(host_, id);
  EXPECT_EQ(terminal_session_count(host_), before);
}

TEST_F(TerminalPtyTest, LoopEndRemovesANonPersistentServiceAndItsShellIsReaped) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  const auto opened = open(1);
  // With no subscriber the body returns at once and removes the service.
  auto handle = service::PlainServiceHandle::create(id_, false);
  ASSERT_TRUE(terminal_service_run(host_, handle, id_).has_value());
  EXPECT_EQ(terminal_service_get(host_, id_), nullptr);
  EXPECT_TRUE(wait_until([&] { return gone(static_cast<pid_t>(opened.pid)); }, 1s, 5ms));
}

// A connection queue whose peer reads nothing until told to: it keeps what it is handed and
// reports it as waiting, as the connection's outbound queue does.
class StalledPeer final : public service::MessageSender {
 public:
  bool try_send(service::QueuedMessage item) override {
    std::lock_guard lock(mutex_);
    const vqz::Message& m = *item.message;
    if (m.has_terminal_response() && m.terminal_response().has_data())
      output_ += payload(m.terminal_response().data());
    waiting_.push_back(std::move(item.message));
    most_ = std::max(most_, waiting_.size());
    return true;
  }
  std::size_t queued() const override {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  void read_all() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
  }
  // The terminal output of every message handed over so far, in order.
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool has_output(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return output_.find(text) != std::string::npos;
  }
  std::size_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<service::MessagePtr> waiting_;
  std::string output_;
  std::size_t most_ = 0;
};

// The loop's pause, counted: each call ends one pass.
class CountingSleeper final : public service::Sleeper {
 public:
  void sleep(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
    ++passes;
  }
  std::atomic<std::uint64_t> passes{0};
};

// A peer that leaves the output unread holds the shell back at the terminal's own queue: the
// connection's queue stops growing, nothing is dropped, and all of it arrives once it reads.
TEST_F(TerminalPtyTest, OutputWaitsForAPeerThatDoesNotRead) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  open(1);
  auto peer = std::make_shared<StalledPeer>();
  CountingSleeper sleeper;
  auto handle = service::PlainServiceHandle::create(
      id_, false, service::LoopTiming{&base::system_clock(), &sleeper});
  handle.service()->subscribe(service::ServiceSubscriber{7, peer, nullptr});
  std::thread loop([&] { (void)terminal_service_run(host_, handle, id_); });
  constexpr std::size_t kBytes = 32u << 20;  // 512 messages of 64 KiB
  run(data_action(1, "head -c " + std::to_string(kBytes) +
                         " /dev/zero | tr '\\0' '\\132'; echo; echo end-''of-output\n"));
  SessionPtr session;
  {
    ServicePtr service = terminal_service_get(host_, id_);
    std::lock_guard lock(service->mutex);
    session = service->sessions.at(1);
  }
  auto output_waiting = [&] {
    std::lock_guard lock(session->mutex);
    return session->output_queue->queued_bytes();
  };
  ASSERT_TRUE(wait_until([&] { return peer->queued() >= kUnsentTerminalMessages; }, 60s, 5ms));
  // The pass under way when the peer fell behind hands on the rest of its drain first.
  const std::uint64_t behind_at = sleeper.passes.load();
  ASSERT_TRUE(wait_until([&] { return sleeper.passes.load() > behind_at; }, 60s, 5ms));
  // Twenty passes later the peer has been handed nothing more, while the shell's output waits at
  // its terminal (without the hold all of it piled up at the peer's queue).
  const std::size_t handed = peer->queued();
  const std::uint64_t from = sleeper.passes.load();
  ASSERT_TRUE(wait_until([&] { return sleeper.passes.load() >= from + 20; }, 60s, 5ms));
  EXPECT_EQ(peer->queued(), handed);
  EXPECT_LE(peer->most(), kUnsentTerminalMessages + kDrainPerPass / kMessageChunk);
  EXPECT_FALSE(peer->has_output("end-of-output"));
  EXPECT_GT(output_waiting(), 0u);
  // The peer reads: the rest follows, none of it dropped.
  ASSERT_TRUE(wait_until(
      [&] {
        peer->read_all();
        return peer->has_output("end-of-output");
      },
      60s, 5ms));
  const std::string out = peer->output();
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), 'Z')), kBytes);
  handle.service()->unsubscribe(7);
  loop.join();
}

// Several connections' tasks typing into one terminal while the loop drains it: every chunk
// reaches the shell once, each thread's in its own order.
TEST_F(TerminalPtyTest, ConcurrentInputFromSeveralThreadsArrivesWholeAndInOrderPerThread) {
  ASSERT_TRUE(terminal_service_get_or_create(host_, id_, false).has_value());
  open(1);
  run(data_action(1, "stty raw -echo; exec cat\n"));
  std::this_thread::sleep_for(300ms);
  pass();
  output_.clear();
  constexpr int kThreads = 4, kChunks = 1000;
  std::vector<std::thread> typists;
  for (int t = 0; t < kThreads; ++t) {
    typists.emplace_back([this, t] {
      for (int i = 0; i < kChunks; ++i) {
        const std::string token = "<" + std::to_string(t) + ":" + std::to_string(i) + ">";
        auto r = pty_service_run(host_, {id_, false}, data_action(1, token));
        ASSERT_TRUE(r && !*r);
      }
    });
  }
  std::atomic<bool> typed{false};
  std::thread waiter([&] {
    for (auto& t : typists) t.join();
    typed = true;
  });
  const std::string last =
      "<" + std::to_string(kThreads - 1) + ":" + std::to_string(kChunks - 1) + ">";
  EXPECT_TRUE(wait_until(
      [&] {
        pass();
        if (!typed) return false;
        for (int t = 0; t < kThreads; ++t)
          if (output_[1].find("<" + std::to_string(t) + ":" + std::to_string(kChunks - 1) + ">") ==
              std::string::npos)
            return false;
        return true;
      },
      60s, 5ms));
  waiter.join();
  for (int t = 0; t < kThreads; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < kChunks; ++i) {
      const std::string token = "<" + std::to_string(t) + ":" + std::to_string(i) + ">";
      const auto found = output_[1].find(token, at);
      ASSERT_NE(found, std::string::npos) << token;
      at = found + token.size();
    }
  }
}

}  // namespace
}  // namespace libquorvane::server::terminal_service

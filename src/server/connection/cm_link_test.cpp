// ctest-label: integration
// The connection-manager link against the fake connection manager as a real process (fake-cm),
// and against an in-process peer on a socket pair where the test must hold the other end.

#include "src/server/connection/cm_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/ipc/ipc_test_support.h"
#include "src/ipc/ipc_value_transfer.h"
#include "src/platform/linux/sudo_env.h"
#include "tests/support/fake_cm.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using ipc::Data;
using test_support::FakeCm;
using test_support::FakeCmOptions;
using vqz_common::log::LogCapture;
namespace fs = std::filesystem;

constexpr std::int64_t kClickTime = 1'700'000'000'123;
// The desktop user of the root tests, and a user whose endpoint another account serves.
constexpr std::uint32_t kDesktop = 65534;
constexpr std::uint32_t kOtherDesktop = 65533;

std::string json(const Data& value) { return ipc::encode_data(value); }

Data chat(std::string text) { return Data{ipc::data::ChatMessage{std::move(text)}}; }

Data write_block(std::int32_t id, std::vector<std::uint8_t> bytes) {
  return Data{
      ipc::data::FS{ipc::FS{ipc::fs::WriteBlock{id, 2, ipc::ByteBuffer{std::move(bytes)}, true}}}};
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

struct Calls;

// Virtual time that moves on by itself: every wait is recorded, handed to the test's hook and
// then over at once (after a real millisecond, so that no loop spins).
class RecordingTime final : public TimeSource {
 public:
  explicit RecordingTime(Calls& calls) : calls_(calls) {}
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  asio::awaitable<void> sleep_until(time_point deadline) override;

 private:
  Calls& calls_;
  mutable std::mutex mutex_;
  time_point now_ = time_point(std::chrono::seconds(1000));
};

// What the link did through its seams; written on the link's thread.
struct Calls {
  RecordingTime time{*this};
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::vector<std::string>> spawns;
  std::vector<std::vector<std::string>> sudo_runs;
  std::vector<pid_t> children;
  std::vector<std::string> connect_paths;
  std::function<void(std::chrono::milliseconds, std::size_t)> on_sleep;

  template <class T>
  std::size_t size_of(const std::vector<T>& v) {
    std::lock_guard lock(mutex);
    return v.size();
  }
};

asio::awaitable<void> RecordingTime::sleep_until(time_point deadline) {
  std::function<void(std::chrono::milliseconds, std::size_t)> hook;
  std::size_t index = 0;
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
  {
    std::lock_guard lock(calls_.mutex);
    calls_.sleeps.push_back(length);
    index = calls_.sleeps.size();
    hook = calls_.on_sleep;
  }
  if (hook) hook(length, index);
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, deadline);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// A machine without a desktop session, for the seams the tests leave as they are; it outlives
// every link.
ipc::testing::FakeDesktopSessionSource no_desktop;

// The link's seams with test answers: not root, no nologin wait, the real connect and endpoint
// paths, sleeps in virtual time (recorded; a real millisecond each so that no loop spins).
CmLinkDeps test_deps(std::shared_ptr<Calls> calls) {
  CmLinkDeps deps = system_cm_link_deps({}, std::make_shared<ConnectionRegistries>(), no_desktop);
  deps.is_nologin_shell_user = [] { return false; };
  deps.is_root = [] { return false; };
  deps.desktop_uid = [] { return std::optional<std::uint32_t>(); };
  deps.own_uid = [] { return static_cast<std::uint32_t>(::geteuid()); };
  auto real_connect = deps.connect;
  deps.connect = [calls, real_connect](std::string path, std::uint64_t ms, std::uint32_t uid) {
    {
      std::lock_guard lock(calls->mutex);
      calls->connect_paths.push_back(path);
    }
    return real_connect(std::move(path), ms, uid);
  };
  deps.spawn_self_process = [calls](const std::vector<std::string>& args) -> base::Result<pid_t> {
    std::lock_guard lock(calls->mutex);
    calls->spawns.push_back(args);
    return base::make_error("no spawn in this test");
  };
  deps.run_with_sudo_env = [calls](const std::vector<std::string>& args) -> base::Result<pid_t> {
    std::lock_guard lock(calls->mutex);
    calls->sudo_runs.push_back(args);
    return base::make_error("no sudo in this test");
  };
  deps.add_child_process = [calls](pid_t pid) {
    std::lock_guard lock(calls->mutex);
    calls->children.push_back(pid);
  };
  deps.click_time = [] { return kClickTime; };
  deps.time = &calls->time;
  return deps;
}

// One link on a runtime thread of its own, with the connection's ends of both channels.
class LinkRun {
 public:
  // The runtime may be the test's, so that what the test serves on it outlives the link.
  explicit LinkRun(CmLinkDeps deps, std::function<void(LinkRun&)> before_start = {},
                   std::shared_ptr<asio::io_context> context = std::make_shared<asio::io_context>())
      : context_holder_(std::move(context)),
        context_(*context_holder_),
        guard_(asio::make_work_guard(context_)) {
    auto to_cm = vqz_common::runtime::make_unbounded_channel<Data>(context_.get_executor());
    auto commands = vqz_common::runtime::make_unbounded_channel<Data>(context_.get_executor());
    to_cm_tx = std::move(to_cm.sender);
    commands_rx = std::move(commands.receiver);
    to_cm_rx_ = std::move(to_cm.receiver);
    commands_tx_ = std::move(commands.sender);
    if (before_start) before_start(*this);
    end_ = asio::co_spawn(
        context_,
        connection_cm_ipc_task(std::move(to_cm_rx_), std::move(commands_tx_), std::move(deps)),
        asio::use_future);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~LinkRun() {
    to_cm_tx.reset();
    {
      std::lock_guard lock(receiver_mutex_);
      commands_rx.reset();
    }
    if (end_.valid()) end_.wait_for(10s);
    guard_.reset();
    context_.stop();
    thread_.join();
  }

  asio::io_context& context() { return context_; }

  // The link's end text; "" when it has not ended within the limit.
  std::string end(std::chrono::milliseconds limit = 15s) {
    if (end_.wait_for(limit) != std::future_status::ready) return "";
    if (!end_text_) end_text_ = end_.get();
    return *end_text_;
  }
  bool ended() { return !end_.valid() || end_.wait_for(0s) == std::future_status::ready; }

  std::optional<Data> next_command(std::chrono::milliseconds limit = 10s) {
    return test_support::take_within(
        [&] {
          std::lock_guard lock(receiver_mutex_);
          return commands_rx.try_receive();
        },
        limit, 1ms);
  }
  void drop_command_receiver() {
    std::lock_guard lock(receiver_mutex_);
    commands_rx.reset();
  }

  CmSender to_cm_tx;
  CmReceiver commands_rx;

 private:
  std::shared_ptr<asio::io_context> context_holder_;
  asio::io_context& context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  CmReceiver to_cm_rx_;
  CmSender commands_tx_;
  std::mutex receiver_mutex_;
  std::future<std::string> end_;
  std::optional<std::string> end_text_;
  std::thread thread_;
};

class CmLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = std::make_shared<Calls>();
    LogCapture::get().clear();
  }
  FakeCmOptions cm_options(std::vector<std::string> script = {}) {
    FakeCmOptions options;
    options.app_name = app.name();
    options.record = dir.path() / ("record" + std::to_string(records++));
    options.script = std::move(script);
    return options;
  }
  static std::size_t log_count(std::string_view part) {
    return LogCapture::count(LogCapture::get().text(), part);
  }

  ipc::testing::IpcTestApp app;
  test_support::TempDir dir;
  std::shared_ptr<Calls> calls;
  int records = 0;
};

// Waits until the record file of a manager the test did not start holds `line`.
bool wait_line(const fs::path& record, const std::string& line) {
  for (int i = 0; i < 1000; ++i) {
    auto lines = test_support::read_fake_cm_record(record);
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> value_lines(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.starts_with("value ")) out.push_back(f.substr(6));
  }
  return out;
}

// ---- finding or starting the connection manager ----

TEST_F(CmLinkTest, AlreadyRunningIsUsedAsItIsAndValuesFlowBothWaysInOrder) {
  // The fake asks for the click time first, then sends a chat line and a value the link
  // passes on without looking at it.
  FakeCm cm(
      cm_options({"send " + json(Data{ipc::data::ClickTime{0}}), "send " + json(chat("from cm")),
                  "send " + json(Data{ipc::data::CmErr{"disk full"}})}));
  ASSERT_TRUE(cm.wait_ready());
  LinkRun link(test_deps(calls));
  link.to_cm_tx.send(Data{ipc::data::Login{.id = 7, .peer_id = "123456789", .name = "peer"}});
  link.to_cm_tx.send(chat("one"));
  link.to_cm_tx.send(chat("two"));

  auto first = link.next_command();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, chat("from cm"));  // the click-time question never reached the connection
  auto second = link.next_command();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Data{ipc::data::CmErr{"disk full"}});

  ASSERT_TRUE(cm.wait_frames(4));
  auto values = value_lines(cm.frames());
  ASSERT_EQ(values.size(), 4u);
  // The click-time answer may come anywhere among the connection's values, which keep their order.
  const std::string click_answer = json(Data{ipc::data::ClickTime{kClickTime}});
  std::vector<std::string> connection_values;
  for (const auto& v : values) {
    if (v != click_answer) connection_values.push_back(v);
  }
  EXPECT_EQ(std::count(values.begin(), values.end(), click_answer), 1);
  EXPECT_EQ(connection_values,
            (std::vector<std::string>{
                json(Data{ipc::data::Login{.id = 7, .peer_id = "123456789", .name = "peer"}}),
                json(chat("one")), json(chat("two"))}));

  EXPECT_TRUE(calls->spawns.empty());
  EXPECT_TRUE(calls->children.empty());
  EXPECT_EQ(log_count("Start cm"), 0u);
  EXPECT_FALSE(link.ended());
}

TEST_F(CmLinkTest, NotRunningIsStartedOnceAndFoundOnARetry) {
  std::optional<FakeCm> started;
  std::atomic<bool> spawned{false};
  auto deps = test_deps(calls);
  deps.spawn_self_process =
      [&, calls = calls](const std::vector<std::string>& args) -> base::Result<pid_t> {
    {
      std::lock_guard lock(calls->mutex);
      calls->spawns.push_back(args);
    }
    // It listens only after a while, which the first retries cannot wait out even when a loaded
    // machine runs them slowly.
    auto options = cm_options();
    options.start_delay = 3s;
    started.emplace(options);
    spawned = true;
    return started->pid();
  };
  // A slow start: the process is waited for only at the fourth retry.
  calls->on_sleep = [&](std::chrono::milliseconds, std::size_t index) {
    if (index == 4) started->wait_ready();
  };
  LinkRun link(std::move(deps));
  link.to_cm_tx.send(chat("queued before the manager ran"));
  for (int i = 0; i < 2000 && !spawned; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(started->wait_frames(1));
  EXPECT_EQ(value_lines(started->frames()),
            std::vector<std::string>{json(chat("queued before the manager ran"))});

  std::lock_guard lock(calls->mutex);
  ASSERT_EQ(calls->spawns.size(), 1u);
  EXPECT_EQ(calls->spawns[0], std::vector<std::string>{"--cm"});
  EXPECT_EQ(calls->children, std::vector<pid_t>{started->pid()});
  EXPECT_TRUE(calls->sudo_runs.empty());
  // Found on the fourth retry or soon after; the later waits are the relay's looks.
  const auto retries = std::count(calls->sleeps.begin(), calls->sleeps.end(), kCmRetryPause);
  EXPECT_GE(retries, 4);
  EXPECT_LE(retries, 20);
  EXPECT_EQ(log_count("Start cm"), 1u);
}

TEST_F(CmLinkTest, AsRootStartsItThroughSudoAsTheDesktopUserWithOnlyTheSessionVariables) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the fake manager as another uid, which needs root";
  // The desktop session as /proc shows it: one process of the user with its environment.
  const fs::path proc = dir.path() / "proc";
  fs::create_directories(proc / "4321");
  std::ofstream(proc / "4321" / "status") << "Name:\tsession\nUid:\t65534\t65534\t65534\t65534\n";
  {
    std::ofstream environ(proc / "4321" / "environ", std::ios::binary);
    for (const char* entry :
         {"HOME=/home/nobody", "DISPLAY=:7", "WAYLAND_DISPLAY=wayland-3",
          "XDG_RUNTIME_DIR=/run/user/65534",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus", "SESSION_SECRET=s3"}) {
      environ << entry << '\0';
    }
  }
  test_support::ScopedEnv own(
      std::map<std::string, std::string>{{"CMLINK_OWN_SECRET", "must-not-pass"}});

  // The fake sudo records its environment, then runs what it was asked to run (the fake
  // manager, which serves as the desktop user).
  test_support::FakeCommands commands;
  const fs::path env_file = dir.path() / "sudo-env";
  const FakeCmOptions options = [&] {
    auto o = cm_options({"send " + json(chat("hello from the desktop"))});
    o.uid = kDesktop;
    return o;
  }();
  std::string fake_args;
  for (const auto& a : test_support::fake_cm_arguments(options)) fake_args += " '" + a + "'";
  commands.add("sudo", test_support::FakeBehaviour::runs("/usr/bin/env > '" + env_file.string() +
                                                         "'\nshift 4\nexec \"$@\"" + fake_args));
  commands.install_path();

  // The machine's user database; the desktop user and its session processes are the test's.
  struct Users final : platform::linux::MachineDesktopUsers {
    fs::path proc;
    platform::linux::UserPair active_user_for_sudo() override {
      return {std::to_string(kDesktop), "nobody"};
    }
    std::map<std::string, std::string> session_env(std::uint32_t uid) override {
      return platform::linux::desktop_session_env(uid, proc, "/nonexistent-run-user");
    }
  } users;
  users.proc = proc;
  // The fake manager started as a child of the test, its pid kept.
  struct Starter final : platform::linux::ProcessStarter {
    std::vector<pid_t> pids;
    base::Result<fs::path> executable() override { return fs::path(FakeCm::program()); }
    bool sudo_preserves_env() override { return true; }
    base::Result<pid_t> spawn(const std::vector<std::string>& argv,
                              const base::ProcessOptions& o) override {
      auto pid = base::spawn_process(argv, o);
      if (pid) pids.push_back(*pid);
      return pid;
    }
  } starter;
  std::vector<pid_t>& sudo_pids = starter.pids;

  auto deps = test_deps(calls);
  deps.is_root = [] { return true; };
  deps.desktop_uid = [] { return std::optional<std::uint32_t>(kDesktop); };
  deps.run_with_sudo_env = [&, calls = calls](const std::vector<std::string>& args) {
    {
      std::lock_guard lock(calls->mutex);
      calls->sudo_runs.push_back(args);
    }
    return platform::linux::run_with_sudo_env(args, std::nullopt, std::nullopt, users, starter);
  };
  // The manager needs a moment to start: hold the first retries until it serves.
  calls->on_sleep = [&](std::chrono::milliseconds d, std::size_t) {
    if (d == kCmRetryPause) wait_line(options.record, "ready");
  };
  LinkRun link(std::move(deps));
  auto from_cm = link.next_command();
  ASSERT_TRUE(from_cm);
  EXPECT_EQ(*from_cm, chat("hello from the desktop"));
  link.to_cm_tx.send(chat("to the desktop"));
  EXPECT_TRUE(wait_line(options.record, "value " + json(chat("to the desktop"))));

  // sudo: once, as the desktop user, the program with "--cm".
  auto sudo_calls = commands.calls("sudo");
  ASSERT_EQ(sudo_calls.size(), 1u);
  EXPECT_EQ(sudo_calls[0],
            (std::vector<std::string>{"-E", "XDG_RUNTIME_DIR=/run/user/65534", "-u", "nobody",
                                      FakeCm::program().string(), "--cm"}));
  // Its environment: the session variables as the session has them (the runtime folder is the
  // word above), nothing of ours.
  std::ifstream env_in(env_file);
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(env_in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(env["DISPLAY"], ":7");
  EXPECT_EQ(env["WAYLAND_DISPLAY"], "wayland-3");
  EXPECT_FALSE(env.contains("XDG_RUNTIME_DIR"));
  EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/run/user/65534/bus");
  for (const char* absent :
       {"CMLINK_OWN_SECRET", "SESSION_SECRET", "HOME", "PELVANTOR_BINARY_DIR"}) {
    EXPECT_FALSE(env.contains(absent)) << absent;
  }
  {
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->sudo_runs, std::vector<std::vector<std::string>>{{"--cm"}});
    EXPECT_EQ(calls->children, sudo_pids);
    EXPECT_TRUE(calls->spawns.empty());
    // It connected to the desktop user's endpoint.
    ASSERT_FALSE(calls->connect_paths.empty());
    EXPECT_EQ(calls->connect_paths.back(),
              (vqz_common::config::ipc_dir(kDesktop, "_cm") / "ipc_cm").string());
  }
  link.to_cm_tx.reset();
  EXPECT_EQ(link.end(), kCmLinkExpected);
  for (pid_t pid : sudo_pids) test_support::ChildProcess(pid).stop();
}

TEST_F(CmLinkTest, SudoFailuresAreTriedTenTimesOneSecondApart) {
  auto deps = test_deps(calls);
  deps.is_root = [] { return true; };
  // No desktop user: connect and every sudo start fail.
  deps.run_with_sudo_env = [calls = calls](const std::vector<std::string>& args) {
    {
      std::lock_guard lock(calls->mutex);
      calls->sudo_runs.push_back(args);
    }
    struct NoDesktop final : platform::linux::MachineDesktopUsers {
      platform::linux::UserPair active_user_for_sudo() override { return {}; }
    } users;
    platform::linux::MachineProcessStarter starter;
    return platform::linux::run_with_sudo_env(args, std::nullopt, std::nullopt, users, starter);
  };
  LinkRun link(std::move(deps));
  EXPECT_EQ(link.end(), "No valid uid");
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->sudo_runs.size(), 10u);
  EXPECT_EQ(calls->sleeps, std::vector<std::chrono::milliseconds>(9, kCmSudoPause));
  EXPECT_TRUE(calls->children.empty());
  EXPECT_EQ(log_count("Start cm"), 10u);
  EXPECT_EQ(log_count("ipc to connection manager exit: No valid uid"), 1u);
  // No desktop user is a lasting state, not an error of each attempt: one line for the process
  // above debug level, none at error level.
  const auto lines = LogCapture::get().take_with_levels();
  EXPECT_EQ(LogCapture::count(lines, "Failed to run cm: No valid uid"), 10u);
  EXPECT_EQ(LogCapture::count(lines, "error Failed to run cm"), 0u);
  EXPECT_LE(LogCapture::count(lines, "info Failed to run cm: No valid uid"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "debug Failed to run cm: No valid uid"),
            10u - LogCapture::count(lines, "info Failed to run cm: No valid uid"));
  // Nor is the link's end for it a warning of every session.
  EXPECT_EQ(LogCapture::count(lines, "debug ipc to connection manager exit: No valid uid"), 1u);
}

TEST_F(CmLinkTest, TwentyFailedRetriesEndTheLink) {
  auto deps = test_deps(calls);
  deps.spawn_self_process = [](const std::vector<std::string>&) -> base::Result<pid_t> {
    return 4242;  // started, but it never serves
  };
  auto budget = std::make_shared<CmWriteBudget>();
  deps.write_budget = budget;
  LinkRun link(std::move(deps));
  link.to_cm_tx.send(chat("never delivered"));
  EXPECT_EQ(link.end(), kCmConnectFailed);
  // The connection learns why its uploads go nowhere.
  EXPECT_EQ(budget->end_text(), kCmConnectFailed);
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->connect_paths.size(), 21u);  // the first try and 20 retries
  EXPECT_EQ(calls->sleeps, std::vector<std::chrono::milliseconds>(20, kCmRetryPause));
  EXPECT_EQ(calls->children, std::vector<pid_t>{4242});
  EXPECT_EQ(log_count("ipc to connection manager exit: Failed to connect to connection manager"),
            1u);
}

// A server of another account on the desktop user's endpoint gets nothing, neither from a
// root link nor from a link of that user.
TEST_F(CmLinkTest, AManagerOfAnotherAccountIsRefusedBeforeAnyValue) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the fake manager as another uid, which needs root";
  const fs::path folder = vqz_common::config::ipc_dir(kOtherDesktop, "_cm");
  struct Case {
    const char* name;
    bool root;
  };
  for (const Case c : {Case{"root", true}, Case{"same user", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0700);
    auto options = cm_options();
    options.uid = 65534;
    options.socket_path = (folder / "ipc_cm").string();
    FakeCm cm(options);
    ASSERT_TRUE(cm.wait_ready());

    calls = std::make_shared<Calls>();
    auto deps = test_deps(calls);
    deps.is_root = [root = c.root] { return root; };
    deps.desktop_uid = [] { return std::optional<std::uint32_t>(kOtherDesktop); };
    deps.own_uid = [root = c.root] { return root ? 0u : kOtherDesktop; };
    deps.spawn_self_process = [](const std::vector<std::string>&) -> base::Result<pid_t> {
      return 4242;
    };
    deps.run_with_sudo_env = deps.spawn_self_process;
    LinkRun link(std::move(deps));
    link.to_cm_tx.send(Data{ipc::data::Login{.id = 1, .peer_id = "secret-peer"}});
    EXPECT_EQ(link.end(), kCmConnectFailed);
    EXPECT_TRUE(cm.frames().empty());
    EXPECT_GE(log_count("refusing ipc endpoint"), 1u);
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->connect_paths.front(), (folder / "ipc_cm").string());
  }
  fs::remove_all(folder);
}

// ---- blocks ----

TEST_F(CmLinkTest, FileBlocksTravelWithTheirRawFramesBothWays) {
  // From the manager: a block as large as it may send, of bytes that are not UTF-8, and an
  // empty one; a value after each shows the raw frame was not taken for a value.
  ipc::data::FileBlockFromCM block{
      .id = 1, .file_num = 2, .data = {}, .compressed = true, .conn_id = 3};
  ipc::data::FileBlockFromCM empty{
      .id = 4, .file_num = 0, .data = {}, .compressed = false, .conn_id = 3};
  constexpr std::size_t kLarge = 8 * 1024 * 1024;
  FakeCm cm(cm_options({"send " + json(Data{block}), "fill " + std::to_string(kLarge) + " ff",
                        "send " + json(chat("after")), "send " + json(Data{empty}), "raw ",
                        "send " + json(chat("after empty"))}));
  ASSERT_TRUE(cm.wait_ready());
  LinkRun link(test_deps(calls));

  auto got = link.next_command(20s);
  ASSERT_TRUE(got);
  const auto* received = got->get<ipc::data::FileBlockFromCM>();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->id, 1);
  EXPECT_EQ(received->file_num, 2);
  EXPECT_TRUE(received->compressed);
  EXPECT_EQ(received->conn_id, 3);
  EXPECT_EQ(received->data.bytes, std::vector<std::uint8_t>(kLarge, 0xff));
  EXPECT_EQ(link.next_command(), chat("after"));
  EXPECT_EQ(link.next_command(), Data{empty});
  EXPECT_EQ(link.next_command(), chat("after empty"));

  // To the manager: the JSON with empty data, then exactly the bytes.
  const auto bytes = pattern(300'000, 0x80);
  link.to_cm_tx.send(write_block(9, bytes));
  link.to_cm_tx.send(write_block(10, {}));
  link.to_cm_tx.send(chat("after write"));
  ASSERT_TRUE(cm.wait_frames(5));
  auto frames = cm.frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], "value " + json(write_block(9, {})));
  EXPECT_EQ(frames[1], "raw " + test_support::fake_cm_hex(bytes));
  EXPECT_EQ(frames[2], "value " + json(write_block(10, {})));
  EXPECT_EQ(frames[3], "raw ");
  EXPECT_EQ(frames[4], "value " + json(chat("after write")));
}

// ---- endings ----

TEST_F(CmLinkTest, TheManagerGoingAwayEndsTheLinkWithResetByThePeer) {
  ipc::data::FileBlockFromCM block{
      .id = 1, .file_num = 2, .data = {}, .compressed = false, .conn_id = 3};
  struct Case {
    const char* name;
    std::vector<std::string> script;
  };
  const Case cases[] = {
      {"a block whose data frame never comes", {"send " + json(Data{block}), "close"}},
      {"closed after a value", {"send " + json(chat("bye")), "close"}},
      {"the process exits", {"send not json \xff\xfe", "exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    FakeCm cm(cm_options(c.script));
    ASSERT_TRUE(cm.wait_ready());
    auto deps = test_deps(calls);
    auto budget = std::make_shared<CmWriteBudget>();
    deps.write_budget = budget;
    LinkRun link(std::move(deps));
    EXPECT_EQ(link.end(), ipc::kResetByPeer);
    EXPECT_EQ(budget->end_text(), ipc::kResetByPeer);
    // Only whole values reach the connection; no block without its data.
    while (auto value = link.next_command(50ms)) {
      EXPECT_EQ(value->get<ipc::data::FileBlockFromCM>(), nullptr);
    }
    // A manager gone in the middle of a session is a fault that still warns.
    EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                                "warning ipc to connection manager exit: reset by the peer"),
              1u);
    cm.stop();
    app.cleanup();
  }
}

// The connection ending ends the link with "expected" at every stage: during the wait for a
// login shell, during the retries and while relaying; whether the to-CM channel lost its last
// sender or the command channel its receiver.
TEST_F(CmLinkTest, TheConnectionEndingEndsTheLinkAtEveryStage) {
  enum class Stage { kNologinWait, kRetries, kRelaying };
  enum class Side { kToCmClosed, kCommandReceiverGone };
  for (Stage stage : {Stage::kNologinWait, Stage::kRetries, Stage::kRelaying}) {
    for (Side side : {Side::kToCmClosed, Side::kCommandReceiverGone}) {
      SCOPED_TRACE(static_cast<int>(stage) * 10 + static_cast<int>(side));
      LogCapture::get().clear();
      calls = std::make_shared<Calls>();
      std::optional<FakeCm> cm;
      if (stage == Stage::kRelaying) {
        cm.emplace(cm_options());
        ASSERT_TRUE(cm->wait_ready());
      }
      auto deps = test_deps(calls);
      if (stage == Stage::kNologinWait) deps.is_nologin_shell_user = [] { return true; };
      deps.spawn_self_process = [](const std::vector<std::string>&) -> base::Result<pid_t> {
        return 4242;
      };
      LinkRun* running = nullptr;
      std::atomic<bool> ended_connection{false};
      auto end_connection = [&] {
        if (ended_connection.exchange(true)) return;
        if (side == Side::kToCmClosed) {
          running->to_cm_tx.reset();
        } else {
          running->drop_command_receiver();
        }
      };
      // The connection ends at the third pause of its stage.
      calls->on_sleep = [&](std::chrono::milliseconds, std::size_t index) {
        if (stage != Stage::kRelaying && index == 3) end_connection();
      };
      LinkRun link(std::move(deps), [&](LinkRun& l) { running = &l; });
      if (stage == Stage::kRelaying) {
        link.to_cm_tx.send(chat("x"));
        ASSERT_TRUE(cm->wait_frames(1));
        end_connection();
      }
      EXPECT_EQ(link.end(), kCmLinkExpected);
      // Every session ends so: no warning.
      EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                                  "info ipc to connection manager exit: expected"),
                1u);
      std::lock_guard lock(calls->mutex);
      if (stage == Stage::kNologinWait) {
        EXPECT_TRUE(calls->connect_paths.empty());
      }
      if (stage == Stage::kRetries) {
        EXPECT_LE(calls->connect_paths.size(), 4u);
      }
      if (cm) {
        // The link closed its stream.
        EXPECT_TRUE(cm->wait_for([](const auto& lines) {
          return std::find(lines.begin(), lines.end(), "closed") != lines.end();
        }));
      }
    }
  }
}

// ---- the relay against a peer held by the test ----

// An in-process manager on one end of a socket pair; the link gets the other end.
struct PairPeer {
  ipc::IpcConnection peer;
  ipc::IpcConnection link_end;
  explicit PairPeer(asio::io_context& context) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    peer = ipc::IpcConnection(ipc::UnixSocket(context, asio::local::stream_protocol(), fds[0]));
    link_end = ipc::IpcConnection(ipc::UnixSocket(context, asio::local::stream_protocol(), fds[1]));
  }
};

CmLinkDeps pair_deps(std::shared_ptr<Calls> calls,
                     std::shared_ptr<std::optional<ipc::IpcConnection>> end) {
  auto deps = test_deps(calls);
  deps.connect = [end](std::string, std::uint64_t,
                       std::uint32_t) -> asio::awaitable<base::Result<ipc::IpcConnection>> {
    if (!*end) co_return base::make_error("taken");
    ipc::IpcConnection c = std::move(**end);
    end->reset();
    co_return c;
  };
  return deps;
}

// Thousands of values each way at once keep their order in each direction, while the link
// picks its source at random on every pass.
TEST_F(CmLinkTest, ThousandsOfValuesEachWayKeepTheirOrder) {
  constexpr int kCount = 3000;
  auto context = std::make_shared<asio::io_context>();
  auto end = std::make_shared<std::optional<ipc::IpcConnection>>();
  std::optional<PairPeer> pair;
  std::promise<std::vector<std::string>> peer_got;
  LinkRun link(
      pair_deps(calls, end),
      [&](LinkRun& l) {
        pair.emplace(l.context());
        *end = std::move(pair->link_end);
        asio::co_spawn(
            l.context(),
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < kCount; ++i) {
                auto sent =
                    co_await ipc::send_value(pair->peer.frames(), chat("cm " + std::to_string(i)));
                if (!sent) co_return;
              }
            },
            asio::detached);
        asio::co_spawn(
            l.context(),
            [&]() -> asio::awaitable<void> {
              std::vector<std::string> got;
              while (got.size() < static_cast<std::size_t>(kCount)) {
                auto value = co_await ipc::receive_value(pair->peer.frames());
                if (!value || !*value) break;
                if (const auto* c = (*value)->get<ipc::data::ChatMessage>()) got.push_back(c->text);
              }
              peer_got.set_value(std::move(got));
            },
            asio::detached);
      },
      context);
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) link.to_cm_tx.send(chat("conn " + std::to_string(i)));
  });
  for (int i = 0; i < kCount; ++i) {
    auto value = link.next_command();
    ASSERT_TRUE(value) << i;
    ASSERT_EQ(*value, chat("cm " + std::to_string(i)));
  }
  sender.join();
  auto future = peer_got.get_future();
  if (future.wait_for(20s) != std::future_status::ready) {
    std::cerr << "peer stalled; link ended: " << link.ended() << "\n";
    FAIL();
  }
  auto got = future.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], "conn " + std::to_string(i));
}

// A manager that does not read holds the upload back: the file-block bytes queued for it stay
// within the budget, and all blocks arrive whole and in order once it reads again.
TEST_F(CmLinkTest, ASlowManagerHoldsTheUploadWithinTheBudget) {
  constexpr std::size_t kBlock = 1024 * 1024;
  constexpr int kBlocks = 48;
  auto context = std::make_shared<asio::io_context>();
  auto budget = std::make_shared<CmWriteBudget>(8 * kBlock);
  auto end = std::make_shared<std::optional<ipc::IpcConnection>>();
  std::optional<PairPeer> pair;
  auto deps = pair_deps(calls, end);
  deps.write_budget = budget;
  std::atomic<int> queued{0};
  std::atomic<std::size_t> peak{0};
  std::promise<bool> peer_ok;
  LinkRun link(
      std::move(deps),
      [&](LinkRun& l) {
        pair.emplace(l.context());
        *end = std::move(pair->link_end);
        // The uploading connection, on the same runtime.
        asio::co_spawn(
            l.context(),
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < kBlocks; ++i) {
                co_await send_to_cm_within_budget(
                    l.to_cm_tx, *budget,
                    write_block(i, pattern(kBlock, static_cast<std::uint8_t>(i))));
                queued = i + 1;
                peak = std::max(peak.load(), budget->in_use());
              }
            },
            asio::detached);
      },
      context);
  // The manager reads nothing for a while: the upload stops at the budget.
  std::this_thread::sleep_for(500ms);
  const int stalled_at = queued.load();
  EXPECT_LT(stalled_at, kBlocks);
  EXPECT_LE(budget->in_use(), budget->limit());
  asio::co_spawn(
      link.context(),
      [&]() -> asio::awaitable<void> {
        bool ok = true;
        for (int i = 0; i < kBlocks && ok; ++i) {
          auto value = co_await ipc::receive_value(pair->peer.frames());
          auto raw = co_await ipc::receive_raw_frame(pair->peer.frames());
          ok = value && *value && **value == write_block(i, {}) && raw &&
               *raw == pattern(kBlock, static_cast<std::uint8_t>(i));
        }
        peer_ok.set_value(ok);
      },
      asio::detached);
  auto future = peer_ok.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_EQ(queued.load(), kBlocks);
  EXPECT_LE(peak.load(), budget->limit());
  // Each block's bytes are given back once its write has ended, which may be after the manager
  // has read it.
  EXPECT_TRUE(test_support::wait_until([&] { return budget->in_use() == 0; }, 30s, 5ms))
      << budget->in_use();
}

// ---- the budget itself ----

TEST(CmWriteBudgetTest, WaitsForRoomLetsAnOversizedBlockPassAloneAndOpensOnClose) {
  asio::io_context context;
  CmWriteBudget budget(100);
  EXPECT_TRUE(budget.try_acquire(60));
  EXPECT_FALSE(budget.try_acquire(41));
  bool got = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await budget.acquire(41);
        got = true;
      },
      asio::detached);
  context.run_for(20ms);
  EXPECT_FALSE(got);
  budget.release(60);
  context.restart();
  context.run_for(20ms);
  EXPECT_TRUE(got);
  EXPECT_EQ(budget.in_use(), 41u);
  budget.release(41);
  EXPECT_TRUE(budget.try_acquire(1000));  // larger than the whole budget, but alone
  EXPECT_FALSE(budget.try_acquire(1));
  bool after_close = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await budget.acquire(5);
        after_close = true;
      },
      asio::detached);
  context.restart();
  context.run_for(20ms);
  EXPECT_FALSE(after_close);
  EXPECT_EQ(budget.end_text(), std::nullopt);
  budget.close();
  EXPECT_EQ(budget.end_text(), kCmLinkExpected);
  context.restart();
  context.run_for(20ms);
  EXPECT_TRUE(after_close);
  EXPECT_TRUE(budget.try_acquire(1'000'000));
  EXPECT_EQ(budget.in_use(), 0u);
}

// Several threads take and give back room at once; the count never exceeds the limit and
// comes back to zero.
TEST(CmWriteBudgetTest, ManyThreadsNeverOverfillIt) {
  asio::io_context context;
  CmWriteBudget budget(1000);
  std::atomic<bool> over{false};
  std::atomic<int> done{0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 2000;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        asio::make_strand(context),
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            const std::size_t n = 100 + static_cast<std::size_t>((t * 37 + i) % 300);
            co_await budget.acquire(n);
            if (budget.in_use() > budget.limit()) over = true;
            budget.release(n);
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_FALSE(over.load());
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace libquorvane::server::connection

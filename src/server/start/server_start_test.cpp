// The server start: the sync with a running server against an endpoint of this process on the
// main channel (private application name), the retries and the hand-over to a new server
// thread, the server branch's steps on fakes, and the mediator cycles on a fake clock.
#include "src/server/start/server_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/input_service/input_service_fixture.h"
#include "src/server/service/fake_message_sender.h"
#include "src/server/start/fake_pauses.h"
#include "src/server/start/interrupt_handler.h"
#include "src/server/start/program_server_start.h"
#include "src/server/uinput/layout/layout_cache.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server {
namespace {

using namespace std::chrono_literals;
namespace cfg = vqz_common::config;
namespace mediator = rendezvous_mediator;
using ipc::Data;
using test_support::wait_until;
using vqz_common::log::LogCapture;

// An endpoint of a postfix that answers every Data::SyncConfig request with `reply`, and records
// every value it receives.
class FakeEndpoint {
 public:
  FakeEndpoint(std::string postfix, std::optional<Data> reply)
      : reply_(std::move(reply)),
        endpoint_(std::move(postfix),
                  ipc::testing::answering([this](const Data& value) -> std::optional<Data> {
                    std::lock_guard lock(mutex_);
                    received_.push_back(value);
                    return reply_;
                  })) {}
  bool ready() const { return endpoint_.ready(); }
  std::vector<Data> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::optional<Data> reply_;
  std::mutex mutex_;
  std::vector<Data> received_;
  ipc::testing::InProcessEndpoint endpoint_;
};

// The cycles until the deps stop them, on a runtime of their own.
void run_cycles(ServerPtr server, const ServerStartDeps& deps) {
  auto ran =
      ipc::testing::run([](ServerPtr server, const ServerStartDeps& deps) -> asio::awaitable<bool> {
        co_await mediator_cycles(std::move(server), deps);
        co_return true;
      }(std::move(server), deps));
  EXPECT_TRUE(ran);
}

// A whole identity: an ID and a key pair.
cfg::Config config_with_id(std::string id) {
  cfg::Config config = cfg::get_config();
  config.id = std::move(id);
  config.key_pair = {cfg::ByteVector(64, 7), cfg::ByteVector(32, 7)};
  return config;
}

// Fakes for every step of the server branch; each records its name.
class Steps {
 public:
  void note(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  bool has(const std::string& step) {
    auto all = taken();
    return std::find(all.begin(), all.end(), step) != all.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The server start's answers as the test scripts them, one callable each.
struct StartScript {
  std::function<void(bool is_server, bool no_server)> start_on_new_thread;
  std::function<bool()> server_role;
  std::function<std::string()> display_server;
  std::function<void()> ipc_endpoint_thread;
  std::function<void()> held_key_release_thread;
  std::function<void()> child_reaper_thread;
  std::function<base::Result<void>()> install_interrupt_handler;
  std::function<std::string()> effective_username;
  std::function<asio::awaitable<void>(std::unique_ptr<InitialSyncSender> signal)> config_sync;
  std::function<void()> ipv6_probe;
  std::function<void()> nat_test;
  std::function<bool()> outgoing_only;
  std::function<void()> start_api_sync;
  std::function<ServerPtr()> make_server;
  std::function<void()> latency_test;
  std::function<asio::awaitable<void>(ServerPtr)> direct_access_listener;
  std::function<bool()> installed_location;
  std::function<void()> lan_discovery_listener;
  std::function<void()> av1_self_test;
  std::function<std::string(std::string_view)> get_option;
  std::function<std::vector<std::string>()> rendezvous_servers;
  std::function<bool()> service_installing;
  std::function<asio::awaitable<void>(ServerPtr, std::string, mediator::MinCycleDurationHandle)>
      mediator;
  std::function<void()> reset_server_latencies;
};

// The three interfaces over a script; a thread body the script leaves empty does nothing. A
// detached thread holds the object, and through it the script: the system may run the thread
// after the test has ended.
class ScriptedServerStart final : public ServerStartFacts,
                                  public ServerStartThreads,
                                  public ServerStartParts {
 public:
  explicit ScriptedServerStart(std::shared_ptr<StartScript> script)
      : script_(std::move(script)), s_(*script_) {}

  bool server_role() override { return s_.server_role(); }
  std::string display_server() override { return s_.display_server(); }
  std::string effective_username() override { return s_.effective_username(); }
  bool outgoing_only() override { return s_.outgoing_only(); }
  bool installed_location() override { return s_.installed_location(); }
  std::string get_option(std::string_view key) override { return s_.get_option(key); }
  std::vector<std::string> rendezvous_servers() override { return s_.rendezvous_servers(); }
  bool service_installing() override { return s_.service_installing(); }

  void start_on_new_thread(bool is_server, bool no_server) override {
    s_.start_on_new_thread(is_server, no_server);
  }
  void ipc_endpoint_thread() override { run(s_.ipc_endpoint_thread); }
  void held_key_release_thread() override { run(s_.held_key_release_thread); }
  void child_reaper_thread() override { run(s_.child_reaper_thread); }
  void ipv6_probe() override { run(s_.ipv6_probe); }
  void nat_test() override { run(s_.nat_test); }
  void latency_test() override { run(s_.latency_test); }
  void lan_discovery_listener() override { run(s_.lan_discovery_listener); }
  void av1_self_test() override { run(s_.av1_self_test); }

  base::Result<void> install_interrupt_handler() override { return s_.install_interrupt_handler(); }
  asio::awaitable<void> config_sync(std::unique_ptr<InitialSyncSender> signal) override {
    return s_.config_sync(std::move(signal));
  }
  void start_api_sync() override { s_.start_api_sync(); }
  ServerPtr make_server() override { return s_.make_server(); }
  asio::awaitable<void> direct_access_listener(ServerPtr server) override {
    return s_.direct_access_listener(std::move(server));
  }
  asio::awaitable<void> mediator(ServerPtr server, std::string address,
                                 mediator::MinCycleDurationHandle min_cycle) override {
    return s_.mediator(std::move(server), std::move(address), std::move(min_cycle));
  }
  void reset_server_latencies() override { s_.reset_server_latencies(); }

 private:
  static void run(const std::function<void()>& body) {
    if (body) body();
  }
  std::shared_ptr<StartScript> script_;
  StartScript& s_;
};

class ServerStartTest : public ::testing::Test {
 public:
  void SetUp() override {
    LogCapture::get().clear();
    deps.pauses = &pauses;
    deps.mediator = &mediator_state;
    auto scripted = std::make_shared<ScriptedServerStart>(shared_script);
    deps.facts = scripted;
    deps.threads = scripted;
    deps.parts = scripted;
    script.start_on_new_thread = [this](bool is_server, bool no_server) {
      steps.note(fmt::format("start({}, {})", is_server, no_server));
    };
  }

  // The body of a detached thread that notes `step`.
  std::function<void()> thread_note(std::string step) {
    return [shared = shared_steps, step] { shared->note(step); };
  }

  // Fakes for the whole server branch; the mediator cycles end after the first.
  void fake_server_branch() {
    script.server_role = [] { return true; };
    script.display_server = [] { return std::string("x11"); };
    deps.uinput.control_start = [this](UinputArea area) -> asio::awaitable<base::Result<void>> {
      steps.note(fmt::format("uinput-control {} {} {} {}", area.min_x, area.max_x, area.min_y,
                             area.max_y));
      co_return base::Result<void>();
    };
    deps.uinput.client =
        [this](std::string postfix) -> asio::awaitable<base::Result<std::shared_ptr<void>>> {
      steps.note("uinput-client " + postfix);
      co_return std::make_shared<int>(1);
    };
    deps.uinput.install = [this](std::shared_ptr<void>, std::shared_ptr<void>) {
      steps.note("uinput-install");
    };
    script.ipc_endpoint_thread = thread_note("ipc-endpoint-thread");
    script.held_key_release_thread = thread_note("held-keys-thread");
    script.child_reaper_thread = thread_note("reaper-thread");
    script.install_interrupt_handler = [this]() -> base::Result<void> {
      steps.note("interrupt");
      return base::make_error("a handler is installed already");
    };
    script.effective_username = [] { return std::string("alice"); };
    script.config_sync =
        [this](std::unique_ptr<InitialSyncSender> signal) -> asio::awaitable<void> {
      steps.note(signal ? "config-sync with signal" : "config-sync");
      if (signal) signal->send();
      co_return;
    };
    script.ipv6_probe = thread_note("ipv6-thread");
    script.nat_test = thread_note("nat-thread");
    script.outgoing_only = [] { return false; };
    script.start_api_sync = [this] { steps.note("api-sync"); };
    script.make_server = [this] {
      steps.note("server");
      return std::make_shared<Server>();
    };
    script.latency_test = thread_note("latency-thread");
    script.direct_access_listener = [this](ServerPtr) -> asio::awaitable<void> {
      steps.note("direct-access");
      co_return;
    };
    script.installed_location = [] { return false; };
    script.lan_discovery_listener = thread_note("lan-thread");
    script.av1_self_test = thread_note("av1-thread");
    script.get_option = [this](std::string_view key) {
      std::lock_guard lock(options_mutex);
      auto it = options.find(std::string(key));
      return it == options.end() ? std::string() : it->second;
    };
    script.rendezvous_servers = [] { return std::vector<std::string>{"one", "two"}; };
    script.service_installing = [] { return false; };
    script.mediator = [this](ServerPtr, std::string address,
                             mediator::MinCycleDurationHandle) -> asio::awaitable<void> {
      steps.note("mediator " + address);
      co_return;
    };
    script.reset_server_latencies = [this] {
      steps.note("reset-latencies");
      stop = true;
    };
    deps.stop = &stop;
  }
  void set_option(std::string key, std::string value) {
    std::lock_guard lock(options_mutex);
    options[std::move(key)] = std::move(value);
  }
  // Whether the detached threads of the starts so far have ended (or 10 s have passed): each
  // holds the scripted object while it runs, beside the fixture's three shares of it.
  bool detached_threads_ended() {
    if (!wait_until([this] { return deps.threads.use_count() <= 3; }, 10s, 5ms)) return false;
    // What the threads did before letting go is seen from here on.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  ipc::testing::IpcConfigFixture fixture;
  base::FakeClock clock;
  FakePauses pauses{clock};
  mediator::MediatorState mediator_state;
  std::shared_ptr<StartScript> shared_script = std::make_shared<StartScript>();
  StartScript& script = *shared_script;
  ServerStartDeps deps;
  // The detached threads' fakes hold a share of it: a thread the system runs late may note its
  // step after the test has ended.
  std::shared_ptr<Steps> shared_steps = std::make_shared<Steps>();
  Steps& steps = *shared_steps;
  std::atomic<bool> stop{false};
  std::mutex options_mutex;
  std::map<std::string, std::string> options;
};

TEST_F(ServerStartTest, TheRunningServersConfigurationIsTakenWhenItDiffers) {
  struct Case {
    const char* name;
    bool differs;
    bool wrong_answer;
  };
  for (const Case& c : {Case{"same records", false, false}, Case{"other records", true, false},
                        Case{"another value", true, true}}) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    cfg::set_config(config_with_id("11111111"));
    const cfg::Config own = cfg::get_config();
    cfg::Config2 other2 = cfg::config2_get();
    other2.options["stop-service"] = "Y";
    std::pair<cfg::Config, cfg::Config2> pair = c.differs
                                                    ? std::pair{config_with_id("22222222"), other2}
                                                    : std::pair{own, cfg::config2_get()};
    FakeEndpoint server(
        "", c.wrong_answer ? Data{ipc::data::Close{}} : Data{ipc::data::SyncConfig{pair}});
    ASSERT_TRUE(server.ready());
    server_start(false, false, deps);

    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    const auto* request = received[0].get<ipc::data::SyncConfig>();
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(request->value.has_value());
    const bool applied = c.differs && !c.wrong_answer;
    EXPECT_EQ(cfg::get_config().id, applied ? "22222222" : "11111111");
    EXPECT_EQ(cfg::get_option("stop-service"), applied ? "Y" : "");
    const auto text = LogCapture::get().text();
    EXPECT_EQ(LogCapture::count(text, "config synced"), applied ? 1u : 0u);
    EXPECT_EQ(LogCapture::count(text, "config2 synced"), applied ? 1u : 0u);
    EXPECT_TRUE(steps.taken().empty());
    EXPECT_FALSE(server_running());
    cfg::set_option("stop-service", "");
  }
}

// A Config without an ID or a key pair is what a server holds when it has none to give: taken
// over, it would wipe this process's identity, and its Config2 is no better.
TEST_F(ServerStartTest, AnEmptyConfigOfTheRunningServerIsNotTaken) {
  cfg::set_config(config_with_id("11111111"));
  const cfg::Config own = cfg::get_config();
  cfg::Config2 other2 = cfg::config2_get();
  other2.options["stop-service"] = "Y";
  FakeEndpoint server("", Data{ipc::data::SyncConfig{std::pair{cfg::Config{}, other2}}});
  ASSERT_TRUE(server.ready());
  server_start(false, false, deps);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(cfg::get_config(), own);
  EXPECT_EQ(cfg::get_option("stop-service"), "");
}

TEST_F(ServerStartTest, WithoutAServerANoServerProcessRetriesEverySecondOnFreshThreads) {
  std::mutex mutex;
  std::vector<std::thread> attempts;
  std::set<std::thread::id> threads;
  std::atomic<int> retries{0};
  std::promise<void> third;
  // Each attempt notes the thread it runs on. (The request for the next one comes from a worker
  // of the attempt's own runtime, whose id a later runtime's worker may take again once the
  // runtime is gone; the attempts' threads are all alive until the end.)
  auto attempt = [&] {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    server_start(false, true, deps);
  };
  script.start_on_new_thread = [&](bool is_server, bool no_server) {
    EXPECT_FALSE(is_server);
    EXPECT_TRUE(no_server);
    std::lock_guard lock(mutex);
    if (++retries == 3) {
      third.set_value();
      return;
    }
    attempts.emplace_back(attempt);
  };
  auto done = third.get_future();
  {
    std::lock_guard lock(mutex);
    attempts.emplace_back(attempt);
  }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    for (auto& t : attempts) t.join();
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(pauses.slept(), (std::vector<std::chrono::nanoseconds>(3, 1000ms)));
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, "server not started: "), 3u);
  EXPECT_EQ(LogCapture::count(text, ", no_server: true"), 3u);
  EXPECT_EQ(LogCapture::count(text, "try start server"), 0u);
  EXPECT_FALSE(server_running());
}

// Another user made the main channel's folder first: a process that waits for the server says
// why, once and as an error, instead of retrying in silence as if no server had started yet.
TEST_F(ServerStartTest, APlantedIpcFolderIsSaidOnceWhileTheRetriesGoOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  ipc::testing::IpcTestApp app;
  std::filesystem::create_directory(app.user_dir());
  ASSERT_EQ(::chown(app.user_dir().c_str(), 65534, 65534), 0);
  for (int i = 0; i < 3; ++i) server_start(false, true, deps);
  EXPECT_EQ(steps.taken(), std::vector<std::string>(3, "start(false, true)"));
  const auto lines = LogCapture::get().take_with_levels();
  const std::string said = "error unsafe ipc parent owner, postfix=, expected uid 0, got 65534: " +
                           app.user_dir().string() + "; the folder belongs to user nobody";
  EXPECT_EQ(LogCapture::count(lines, said), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(LogCapture::count(lines, "server not started: "), 0u);
}

TEST_F(ServerStartTest, WithoutAServerAnyOtherProcessStartsOneOnANewThreadAtOnce) {
  server_start(false, false, deps);
  EXPECT_EQ(steps.taken(), std::vector<std::string>{"start(true, false)"});
  EXPECT_TRUE(pauses.slept().empty());
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, ", no_server: false"), 1u);
  EXPECT_EQ(LogCapture::count(text, "try start server"), 1u);
}

TEST_F(ServerStartTest, TheServerBranchTakesItsStepsInOrder) {
  fake_server_branch();
  server_start(true, false, deps);
  EXPECT_TRUE(server_running());
  // The threads' bodies run detached; their order among each other is theirs.
  for (const char* thread : {"ipc-endpoint-thread", "held-keys-thread", "ipv6-thread", "nat-thread",
                             "reaper-thread", "av1-thread"}) {
    EXPECT_TRUE(wait_until([&] { return steps.has(thread); }, 5s)) << thread;
  }
  std::vector<std::string> in_order;
  for (const auto& step : steps.taken()) {
    if (!step.ends_with("-thread")) in_order.push_back(step);
  }
  EXPECT_THAT(in_order, ::testing::ElementsAre("interrupt", "config-sync with signal", "api-sync",
                                               "server", "direct-access", "mediator one",
                                               "mediator two", "reset-latencies"));
  EXPECT_FALSE(steps.has("latency-thread"));
  EXPECT_FALSE(steps.has("lan-thread"));
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, "Failed to set Ctrl-C handler: a handler is installed already"),
            1u);
  EXPECT_EQ(LogCapture::count(text, "timed out waiting"), 0u);
}

TEST_F(ServerStartTest, TheStepsThatDependOnTheSetting) {
  struct Case {
    const char* name;
    std::function<void(ServerStartTest&)> set;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"root runs no sync",
       [](ServerStartTest& t) { t.script.effective_username = [] { return std::string("root"); }; },
       {"server"},
       {"config-sync", "config-sync with signal"}},
      {"a process without --server syncs without waiting",
       [](ServerStartTest& t) { t.script.server_role = [] { return false; }; },
       {"config-sync"},
       {"config-sync with signal"}},
      {"outgoing-only: network tests only",
       [](ServerStartTest& t) {
         t.script.outgoing_only = [&t] {
           t.stop = true;
           return true;
         };
       },
       {"ipv6-thread", "nat-thread"},
       {"api-sync", "server", "direct-access", "mediator one", "reaper-thread"}},
      {"installed, stopped service, av1 tested",
       [](ServerStartTest& t) {
         t.script.installed_location = [] { return true; };
         t.set_option("stop-service", "Y");
         t.set_option("av1-test", "N");
       },
       {"lan-thread", "latency-thread"},
       {"mediator one", "av1-thread"}},
      {"wayland --server: uinput devices",
       [](ServerStartTest& t) { t.script.display_server = [] { return std::string("wayland"); }; },
       {"uinput-control 0 1920 0 1080", "uinput-client _uinput_keyboard",
        "uinput-client _uinput_mouse", "uinput-install"},
       {}},
      {"wayland without --server: none",
       [](ServerStartTest& t) {
         t.script.display_server = [] { return std::string("wayland"); };
         t.script.server_role = [] { return false; };
       },
       {},
       {"uinput-control 0 1920 0 1080"}},
      {"the first uinput failure ends the set-up",
       [](ServerStartTest& t) {
         t.script.display_server = [] { return std::string("wayland"); };
         t.deps.uinput.client =
             [&t](std::string postfix) -> asio::awaitable<base::Result<std::shared_ptr<void>>> {
           t.steps.note("uinput-client " + postfix);
           co_return base::make_error("Connection refused");
         };
       },
       {"uinput-client _uinput_keyboard", "server"},
       {"uinput-client _uinput_mouse", "uinput-install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    stop = false;
    options.clear();
    LogCapture::get().clear();
    fake_server_branch();
    c.set(*this);
    server_start(true, false, deps);
    for (const auto& step : c.present)
      EXPECT_TRUE(wait_until([&] { return steps.has(step); }, 5s)) << step;
    // Once every detached thread of this start has ended, what is absent stays absent, and none
    // notes its step in the next case or runs while the next case rewrites the script.
    ASSERT_TRUE(detached_threads_ended());
    for (const auto& step : c.absent) EXPECT_FALSE(steps.has(step)) << step;
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "skip test av1"), 0u);
}

TEST_F(ServerStartTest, AnInitialSyncThatNeverEndsHoldsTheStartForThreeSecondsAtMost) {
  fake_server_branch();
  std::shared_ptr<std::unique_ptr<InitialSyncSender>> held =
      std::make_shared<std::unique_ptr<InitialSyncSender>>();
  script.config_sync = [this,
                        held](std::unique_ptr<InitialSyncSender> signal) -> asio::awaitable<void> {
    steps.note("config-sync with signal");
    *held = std::move(signal);  // kept, never sent
    co_return;
  };
  // The sync gives up only once the start has gone on (on the start's runtime, still alive).
  script.reset_server_latencies = [this, held] {
    held->reset();
    stop = true;
  };
  const auto begin = std::chrono::steady_clock::now();
  server_start(true, false, deps);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 3s);
  EXPECT_TRUE(steps.has("mediator one"));
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "timed out waiting 3s for initial config sync, continue startup "
                              "and keep syncing in background"),
            1u);
}

// One cycle of the mediators on the fake clock: what the mediators do, and the pause after.
TEST_F(ServerStartTest, ThePauseAfterACycleIsWhatIsLeftOfItsMinimumInWholeSeconds) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::chrono::milliseconds mediator_time;
    std::optional<std::uint64_t> lowered_to;
    bool restart;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  const std::vector<Case> cases = {
      {"no servers", {}, 0ms, {}, false, {18s}},
      {"quick failures", {"a", "b"}, 400ms, {}, false, {17s}},
      {"lowered to 3000 after 1 ms", {"a"}, 1ms, 3000, false, {2s}},
      {"lowered to 3000 after 1000 ms", {"a"}, 1000ms, 3000, false, {2s}},
      {"lowered to 3000 after 2500 ms", {"a"}, 2500ms, 3000, false, {}},
      {"a cycle longer than its minimum", {"a"}, 20s, {}, false, {}},
      {"a restart request", {"a", "b"}, 5s, {}, true, {33ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_server_branch();
    stop = false;
    pauses.clear();
    steps.clear();
    mediator_state.set_stop(true);
    mediator_state.set_restart_requested(true);
    mediator_state.set_uuid_mismatch_server("mismatched:21116");
    script.rendezvous_servers = [&c] { return c.servers; };
    std::mutex seen_mutex;
    std::set<mediator::MinCycleDuration*> handles;
    script.mediator = [&](ServerPtr, std::string address,
                          mediator::MinCycleDurationHandle min) -> asio::awaitable<void> {
      {
        std::lock_guard lock(seen_mutex);
        handles.insert(min.get());
      }
      steps.note("mediator " + address);
      if (address == c.servers.front()) {
        // The cycle began with both flags cleared and no remembered mismatch.
        EXPECT_FALSE(mediator_state.should_stop());
        EXPECT_FALSE(mediator_state.restart_requested());
        EXPECT_EQ(mediator_state.uuid_mismatch_server(), "");
        EXPECT_EQ(min->get(), 18000u);
        clock.advance(c.mediator_time);
        if (c.lowered_to) min->set(*c.lowered_to);
        if (c.restart) mediator_state.request_restart();
      }
      co_return;
    };
    run_cycles(std::make_shared<Server>(), deps);
    EXPECT_EQ(pauses.slept(), c.pauses);
    std::vector<std::string> expected;
    for (const auto& s : c.servers) expected.push_back("mediator " + s);
    expected.push_back("reset-latencies");
    EXPECT_THAT(steps.taken(), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_LE(handles.size(), 1u);
    mediator_state.clear_flags();
  }
}

// On the start's own multi-threaded runtime, the cycle waits for every one of many mediators
// that end on different threads at nearly the same time, and for nothing else.
TEST_F(ServerStartTest, ACycleEndsOnlyWhenEveryMediatorHasEnded) {
  fake_server_branch();
  constexpr int kMediators = 500;
  std::vector<std::string> addresses;
  for (int i = 0; i < kMediators; ++i) addresses.push_back(fmt::format("server-{}", i));
  script.rendezvous_servers = [&addresses] { return addresses; };
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  script.mediator = [&](ServerPtr, std::string address,
                        mediator::MinCycleDurationHandle) -> asio::awaitable<void> {
    ++running;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::microseconds(100 * (address.size() % 7)));
    co_await timer.async_wait(asio::use_awaitable);
    --running;
    ++ended;
  };
  std::atomic<int> ended_at_reset{-1};
  std::atomic<int> running_at_reset{-1};
  script.reset_server_latencies = [&] {
    ended_at_reset = ended.load();
    running_at_reset = running.load();
    stop = true;
  };
  server_start(true, false, deps);
  EXPECT_EQ(ended_at_reset, kMediators);
  EXPECT_EQ(running_at_reset, 0);
}

TEST_F(ServerStartTest, AStoppedServiceTellsEveryConnectionEachCycleAndRunsNoMediator) {
  fake_server_branch();
  auto server = std::make_shared<Server>();
  auto first = std::make_shared<service::testing::RecordingSender>();
  auto second = std::make_shared<service::testing::RecordingSender>();
  server->connections[1] = service::ServiceSubscriber{1, first, nullptr};
  server->connections[2] = service::ServiceSubscriber{2, second, nullptr};
  std::atomic<int> cycles{0};
  std::atomic<bool> installing{false};
  set_option("stop-service", "Y");
  script.service_installing = [&] { return installing.load(); };
  // Two cycles stopped by the option, one by an installation, then the option cleared.
  script.reset_server_latencies = [&] {
    steps.note("reset-latencies");
    switch (++cycles) {
      case 2:
        set_option("stop-service", "");
        installing = true;
        break;
      case 3:
        installing = false;
        break;
      case 4:
        stop = true;
        break;
    }
  };
  run_cycles(server, deps);
  EXPECT_THAT(steps.taken(),
              ::testing::ElementsAre("reset-latencies", "reset-latencies", "reset-latencies",
                                     "mediator one", "mediator two", "reset-latencies"));
  for (const auto& sender : {first, second}) {
    ASSERT_EQ(sender->size(), 3u);
    for (const auto& message : sender->messages()) {
      ASSERT_TRUE(message->has_misc());
      EXPECT_TRUE(message->misc().stop_service());
    }
  }
  EXPECT_EQ(pauses.slept(), (std::vector<std::chrono::nanoseconds>(4, 18s)));
}

// Switching "stop-service" on asks for a restart, which ends the running cycle with the short
// pause; the stopped cycles after it pause as every stopped cycle does, instead of the restart's
// 33 ms (which told every connection 30 times a second).
TEST_F(ServerStartTest, AServiceStoppedByARestartRequestPausesFullCycles) {
  fake_server_branch();
  auto server = std::make_shared<Server>();
  auto sender = std::make_shared<service::testing::RecordingSender>();
  server->connections[1] = service::ServiceSubscriber{1, sender, nullptr};
  script.mediator = [this](ServerPtr, std::string address,
                           mediator::MinCycleDurationHandle) -> asio::awaitable<void> {
    steps.note("mediator " + address);
    set_option("stop-service", "Y");
    mediator_state.request_restart();
    co_return;
  };
  std::atomic<int> cycles{0};
  script.reset_server_latencies = [&] {
    if (++cycles == 3) stop = true;
  };
  run_cycles(server, deps);
  EXPECT_EQ(pauses.slept(), (std::vector<std::chrono::nanoseconds>{33ms, 18s, 18s}));
  EXPECT_EQ(sender->size(), 2u);
}

TEST(InterruptHandlerTest, OneHandlerPerProcessRunsOnItsCtrlCThread) {
  std::promise<std::string> ran;
  auto name = ran.get_future();
  ASSERT_TRUE(install_interrupt_handler([&ran] {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    ran.set_value(buffer);
  }));
  auto second = install_interrupt_handler([] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an interrupt handler is installed already");
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(name.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(name.get(), "ctrl-c");
}

TEST_F(ServerStartTest, TheUinputControlAnnouncesTheScreenAreaToTheRootService) {
  FakeEndpoint control("_uinput_control", Data{ipc::data::Empty{}});
  ASSERT_TRUE(control.ready());
  input_service::fixture::Rig input;
  // No refresh runs here: the keyboard's client fails before it looks a character up.
  uinput::layout::LayoutCacheDeps layout_deps;
  layout_deps.start_refresh = [](std::function<void()>) -> base::Result<void> {
    return base::make_error("no layout refresh in this test");
  };
  uinput::layout::LayoutCache layout(std::move(layout_deps));
  const auto uinput = system_uinput_setup(*input.service, layout);
  auto announced = ipc::testing::run(uinput.control_start(UinputArea{}));
  ASSERT_TRUE(announced) << announced.error().message();
  const auto received = control.received();
  ASSERT_EQ(received.size(), 1u);
  const auto* sent = received[0].get<ipc::data::Control>();
  ASSERT_NE(sent, nullptr);
  const auto* area = std::get_if<ipc::control::Resolution>(&sent->value.value);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->minx, 0);
  EXPECT_EQ(area->maxx, 1920);
  EXPECT_EQ(area->miny, 0);
  EXPECT_EQ(area->maxy, 1080);
  // Nothing listens on the keyboard channel: the client fails rather than waits.
  EXPECT_FALSE(ipc::testing::run(uinput.client("_uinput_keyboard")));
}

}  // namespace
}  // namespace libquorvane::server

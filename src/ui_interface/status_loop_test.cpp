// ctest-label: integration
#include "src/ui_interface/status_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ui_interface/ui_options.h"
#include "tests/support/wait_until.h"

namespace libquorvane::ui_interface {
namespace {

using namespace std::chrono_literals;
using ipc::Data;
namespace d = ipc::data;
using test_support::wait_until;
using vqz_common::log::LogCapture;

// What a scripted main channel saw, and a way to wait for it.
class Seen {
 public:
  void add(Data value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // True once `count` values came (10 s at most).
  bool wait_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return values_.size() >= count; });
  }
  std::vector<Data> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t count_of(std::size_t index) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& v : values_) n += v.index() == index;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Data> values_;
};

using Script = std::function<std::vector<Data>(const Data& request)>;

// The server's main channel played by the test: every value it receives is recorded and
// answered by the script; `greeting` goes out unasked as each connection opens.
ipc::testing::InProcessEndpoint::Serve scripted(Seen& seen, Script script,
                                                std::vector<Data> greeting = {}) {
  return [&seen, script, greeting](ipc::IpcConnection connection) -> asio::awaitable<void> {
    for (const auto& value : greeting) (void)co_await ipc::ipc_send(connection, value);
    for (;;) {
      auto next = co_await ipc::ipc_next(connection);
      if (!next) co_return;
      if (!*next) continue;
      seen.add(**next);
      for (const auto& reply : script(**next)) (void)co_await ipc::ipc_send(connection, reply);
    }
  };
}

class RecordingNotices final : public ServerNotices {
 public:
  void host_status(const std::string& json) override { add("host " + json); }
  void session_count(const std::string& count) override { add("count " + count); }
  void connection_error(const std::string& text) override { add("error " + text); }
  void connection_lost() override { add("lost"); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A short real period, so that tests do not wait; the batches themselves are released by the
// fake clock, which only the test moves.
constexpr StatusLoopTimes kTimes{1000ms, 20ms, 20ms};

class StatusLoopTest : public ::testing::Test {
 protected:
  // One more batch: the fake clock moves a period on, and the next firing passes the gate.
  void next_batch() { clock_.advance(kTimes.period); }

  ipc::testing::IpcConfigFixture fixture_;
  base::FakeClock clock_;
  UiState state_{OptionMap{{"local", "1"}}};
  RecordingNotices notices_;
  Seen seen_;
};

std::vector<Data> online_answers(std::int64_t online, const std::string& id) {
  return {Data{d::OnlineStatus{std::pair{online, true}}},
          Data{d::Config{ipc::ConfigItem{"id", id}}},
          Data{d::Config{ipc::ConfigItem{"temporary-password", "tmp-pw"}}},
          Data{d::Options{ipc::StringMap{{"server", "2"}}}},
          Data{d::ControlPermissionsRemoteModify{false}}};
}

// Each request answered with its part of `answers` (by variant).
Script answer_by_kind(std::vector<Data> answers) {
  return [answers](const Data& request) {
    std::vector<Data> out;
    for (const auto& a : answers) {
      if (a.index() != request.index()) continue;
      const auto* asked = request.get<d::Config>();
      const auto* given = a.get<d::Config>();
      if (asked && given && asked->value.first != given->value.first) continue;
      out.push_back(a);
    }
    return out;
  };
}

TEST_F(StatusLoopTest, BeforeAnyAnswerTheViewIsEmptyAndTheFirstBatchGoesOutAtOnce) {
  ipc::testing::InProcessEndpoint server(
      "", scripted(seen_, [](const Data&) { return std::vector<Data>{}; }));
  ASSERT_TRUE(server.ready()) << server.failure();
  StatusLoop loop(state_, notices_, clock_, "", kTimes);
  ASSERT_TRUE(seen_.wait_count(5));
  EXPECT_EQ(seen_.values(), status_batch());
  EXPECT_EQ(state_.status(), UiStatus{});
  EXPECT_EQ(state_.status(), (UiStatus{0, false, 0, ""}));
  EXPECT_EQ(state_.temporary_password(), "");
  EXPECT_EQ(state_.remote_modify_permission(), std::nullopt);
  EXPECT_EQ(state_.cached_option("local"), "1");
}

TEST_F(StatusLoopTest, OnlineStatesAreStoredAsTheWindowShowsThemAndTheIdWaitsForTheNextStatus) {
  struct Case {
    std::int64_t online;
    std::int32_t shown;
  } cases[] = {{5, 1}, {1, 1}, {0, 0}, {-1, -1}, {INT64_MAX, 1}, {INT64_MIN, INT32_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.online);
    Seen seen;
    UiState state;
    ipc::testing::InProcessEndpoint server(
        "", scripted(seen, answer_by_kind(online_answers(c.online, "123456789"))));
    ASSERT_TRUE(server.ready());
    StatusLoop loop(state, notices_, clock_, "", kTimes);
    // The ID came after the status in the first batch: not shown yet.
    ASSERT_TRUE(wait_until([&] { return state.remote_modify_permission().has_value(); }, 10s));
    EXPECT_EQ(state.status(), (UiStatus{c.shown, true, 0, ""}));
    EXPECT_EQ(state.temporary_password(), "tmp-pw");
    EXPECT_EQ(state.cached_options(), (OptionMap{{"server", "2"}}));
    EXPECT_EQ(state.remote_modify_permission(), std::optional<bool>(false));
    next_batch();
    ASSERT_TRUE(wait_until([&] { return state.status().id == "123456789"; }, 10s));
    EXPECT_EQ(state.status(), (UiStatus{c.shown, true, 0, "123456789"}));
  }
}

TEST_F(StatusLoopTest, ALostServerReadsMinusOneKeepsWhatWasKnownAndTheNextServerIsAskedAtOnce) {
  LogCapture::get().clear();
  auto script = answer_by_kind(online_answers(5, "111222333"));
  {
    std::optional<ipc::testing::InProcessEndpoint> server;
    server.emplace("", scripted(seen_, script));
    ASSERT_TRUE(server->ready());
    StatusLoop loop(state_, notices_, clock_, "", kTimes);
    ASSERT_TRUE(wait_until([&] { return state_.status().status_num == 1; }, 10s));
    next_batch();
    ASSERT_TRUE(wait_until([&] { return state_.status().id == "111222333"; }, 10s));
    loop.send(Data{d::MouseMoveTime{0}});
    server.reset();
    server.emplace("", scripted(seen_, script));
    // The replacement listens on the same endpoint; the loop notices the closed connection.
    ASSERT_TRUE(wait_until(
        [&] {
          auto lines = notices_.lines();
          return std::find(lines.begin(), lines.end(), "lost") != lines.end();
        },
        10s));
    const std::size_t asked = seen_.count_of(Data{d::OnlineStatus{}}.index());
    // Reconnected without the clock moving: a new connection gets its first batch at once.
    ASSERT_TRUE(
        wait_until([&] { return seen_.count_of(Data{d::OnlineStatus{}}.index()) > asked; }, 10s));
    ASSERT_TRUE(wait_until([&] { return state_.status().status_num == 1; }, 10s));
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "ipc connection closed: "), 1u);

  // No server at all: -1, with the last ID and key state still shown.
  UiState state;
  Seen seen;
  {
    std::optional<ipc::testing::InProcessEndpoint> server;
    server.emplace("", scripted(seen, script));
    StatusLoop loop(state, notices_, clock_, "", kTimes);
    ASSERT_TRUE(wait_until([&] { return state.status().status_num == 1; }, 10s));
    next_batch();
    ASSERT_TRUE(wait_until([&] { return state.status().id == "111222333"; }, 10s));
    server.reset();
    ASSERT_TRUE(wait_until([&] { return state.status().status_num == -1; }, 10s));
    EXPECT_EQ(state.status(), (UiStatus{-1, true, 0, "111222333"}));
  }
}

// The page asks for the mouse time every second, also while the server is stopped: what it
// queued then has no one to answer it and is dropped instead of piling up until the server is
// back.
TEST_F(StatusLoopTest, RequestsQueuedWhileTheServerIsAwayAreDropped) {
  LogCapture::get().clear();
  StatusLoop loop(state_, notices_, clock_, "", kTimes);
  ASSERT_TRUE(wait_until([&] { return state_.status().status_num == -1; }, 10s));
  for (int i = 1; i <= 3; ++i) loop.send(Data{d::MouseMoveTime{i}});
  // The loop may take them in more than one drop.
  const auto dropped = [] {
    static const std::regex line("queued requests dropped: ([0-9]+)");
    const std::string text = LogCapture::get().text();
    int sum = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      sum += std::stoi((*it)[1]);
    return sum;
  };
  ASSERT_TRUE(wait_until([&] { return dropped() == 3; }, 10s));
  ipc::testing::InProcessEndpoint server(
      "", scripted(seen_, [](const Data&) { return std::vector<Data>{}; }));
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(seen_.wait_count(5));
  loop.send(Data{d::MouseMoveTime{4}});
  ASSERT_TRUE(seen_.wait_count(6));
  const auto values = seen_.values();
  EXPECT_EQ(values.back(), Data{d::MouseMoveTime{4}});
  EXPECT_EQ(seen_.count_of(Data{d::MouseMoveTime{}}.index()), 1u);
}

TEST_F(StatusLoopTest, ABurstOfFiringsAfterAStallMakesOneBatch) {
  base::FakeClock clock;
  TickGate gate(clock, 900ms);
  EXPECT_TRUE(gate.accept());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(gate.accept());
  clock.advance(899ms);
  EXPECT_FALSE(gate.accept());
  clock.advance(1ms);
  EXPECT_TRUE(gate.accept());
  // A stall of many periods: its burst of firings lets one through.
  clock.advance(10s);
  EXPECT_TRUE(gate.accept());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(gate.accept());

  // In the loop: the real timer fires every 20 ms while the gate's clock stands still.
  ipc::testing::InProcessEndpoint server(
      "", scripted(seen_, [](const Data&) { return std::vector<Data>{}; }));
  ASSERT_TRUE(server.ready());
  StatusLoop loop(state_, notices_, clock_, "", kTimes);
  ASSERT_TRUE(seen_.wait_count(5));
  std::this_thread::sleep_for(200ms);
  // A forwarded value marks how far the loop got.
  loop.send(Data{d::MouseMoveTime{0}});
  ASSERT_TRUE(seen_.wait_count(6));
  EXPECT_EQ(seen_.count_of(Data{d::OnlineStatus{}}.index()), 1u);
  EXPECT_EQ(seen_.values()[5], Data{d::MouseMoveTime{0}});
  next_batch();
  ASSERT_TRUE(seen_.wait_count(11));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen_.count_of(Data{d::OnlineStatus{}}.index()), 2u);
}

TEST_F(StatusLoopTest, ForwardedRequestsAndUnaskedValuesReachTheirPlaces) {
  std::vector<Data> greeting = {
      Data{d::Config{ipc::ConfigItem{"internal-host-status", "{\"a\":1}"}}},
      Data{d::Config{ipc::ConfigItem{"internal-session-count", "3"}}},
      Data{d::Config{ipc::ConfigItem{"internal-connection-error", "no route"}}},
      Data{d::Config{ipc::ConfigItem{"unheard-of", "x"}}},
      Data{d::Config{ipc::ConfigItem{"temporary-password", std::nullopt}}},
      Data{d::Options{std::nullopt}},
      Data{d::OnlineStatus{std::nullopt}},
  };
  ipc::testing::InProcessEndpoint server(
      "", scripted(
              seen_,
              [](const Data& request) {
                if (request.get<d::MouseMoveTime>())
                  return std::vector<Data>{Data{d::MouseMoveTime{42}}};
                return std::vector<Data>{};
              },
              greeting));
  ASSERT_TRUE(server.ready());
  UiRequestChannel channel(state_, notices_, clock_, "", kTimes);
  channel.send(Data{d::MouseMoveTime{0}});
  ASSERT_TRUE(wait_until([&] { return state_.status().mouse_time == 42; }, 10s));
  EXPECT_EQ(notices_.lines(),
            (std::vector<std::string>{"host {\"a\":1}", "count 3", "error no route"}));
  // Answers without a value leave the view as it was.
  EXPECT_EQ(state_.status(), (UiStatus{0, false, 42, ""}));
  EXPECT_EQ(state_.cached_option("local"), "1");
}

TEST_F(StatusLoopTest, ManyThreadsQueueAtOnceAndEveryValueArrivesInItsOrderBesideALargeMap) {
  // The server answers every options request with a map of about 2 MiB.
  ipc::StringMap large;
  for (int i = 0; i < 20000; ++i) large["key-" + std::to_string(i)] = std::string(100, 'v');
  ipc::testing::InProcessEndpoint server("", scripted(seen_, [&large](const Data& request) {
                                           if (!request.get<d::Options>())
                                             return std::vector<Data>{};
                                           return std::vector<Data>{Data{d::Options{large}}};
                                         }));
  ASSERT_TRUE(server.ready());
  UiRequestChannel channel(state_, notices_, clock_, "", kTimes);
  constexpr int kThreads = 4, kEach = 1000;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&channel, t] {
        for (int i = 0; i < kEach; ++i) channel.send(Data{d::MouseMoveTime{t * kEach + i + 1}});
      });
    }
  }
  ASSERT_TRUE(seen_.wait_count(5 + kThreads * kEach));
  std::vector<std::int64_t> last(kThreads, 0);
  std::size_t forwarded = 0;
  for (const auto& value : seen_.values()) {
    const auto* mouse = value.get<d::MouseMoveTime>();
    if (!mouse) continue;
    ++forwarded;
    const auto t = static_cast<std::size_t>((mouse->value - 1) / kEach);
    EXPECT_GT(mouse->value, last[t]);
    last[t] = mouse->value;
  }
  EXPECT_EQ(forwarded, static_cast<std::size_t>(kThreads * kEach));
  ASSERT_TRUE(wait_until([&] { return state_.cached_options().size() == large.size(); }, 10s));
  EXPECT_EQ(state_.cached_option("key-19999"), std::string(100, 'v'));
}

class RecordingEffects final : public UiOptionEffects {
 public:
  explicit RecordingEffects(bool installed) : installed_(installed) {}
  bool installed_location() override { return installed_; }
  void uninstall_service() override { calls.push_back("uninstall"); }
  void install_service() override { calls.push_back("install"); }
  void restart_audio_service() override { calls.push_back("restart audio"); }
  void push_options(const OptionMap& options) override { pushed.push_back(options); }
  std::vector<std::string> calls;
  std::vector<OptionMap> pushed;

 private:
  bool installed_;
};

TEST(UiOptions, TheCachedValueIsSetAndPushedExceptTheServiceSwitchOfAnInstalledProgram) {
  struct Case {
    bool installed;
    std::string key, value;
    std::vector<std::string> calls;
    std::optional<OptionMap> pushed;  // none: nothing pushed, the cache as it was
  } cases[] = {
      {true, "stop-service", "Y", {"uninstall"}, std::nullopt},
      {true, "stop-service", "", {"install"}, std::nullopt},
      {false, "stop-service", "Y", {}, OptionMap{{"a", "1"}, {"stop-service", "Y"}}},
      {false, "a", "", {}, OptionMap{}},
      {true, "a", "2", {}, OptionMap{{"a", "2"}}},
      {false,
       "audio-input",
       "Mic",
       {"restart audio"},
       OptionMap{{"a", "1"}, {"audio-input", "Mic"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    UiState state(OptionMap{{"a", "1"}});
    RecordingEffects effects(c.installed);
    set_ui_cached_value(state, effects, c.key, c.value);
    EXPECT_EQ(effects.calls, c.calls);
    if (c.pushed) {
      ASSERT_EQ(effects.pushed.size(), 1u);
      EXPECT_EQ(effects.pushed[0], *c.pushed);
      EXPECT_EQ(state.cached_options(), *c.pushed);
    } else {
      EXPECT_TRUE(effects.pushed.empty());
      EXPECT_EQ(state.cached_options(), (OptionMap{{"a", "1"}}));
    }
  }
  UiState state(OptionMap{{"a", "1"}});
  RecordingEffects effects(false);
  set_ui_cached_value(state, effects, "a", "");
  EXPECT_EQ(state.cached_option("a"), "");
}

TEST(UiState, OnlyASecondArgumentOfExactlyCmMakesTheConnectionManager) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_cm_process(Args{"pelvantor", "--cm"}));
  EXPECT_TRUE(is_cm_process(Args{"pelvantor", "--cm", "x"}));
  EXPECT_FALSE(is_cm_process(Args{"pelvantor", "--connect", "--cm"}));
  EXPECT_FALSE(is_cm_process(Args{"pelvantor", "--cm-no-ui"}));
  EXPECT_FALSE(is_cm_process(Args{"pelvantor"}));
  EXPECT_FALSE(is_cm_process(Args{}));
}

}  // namespace
}  // namespace libquorvane::ui_interface

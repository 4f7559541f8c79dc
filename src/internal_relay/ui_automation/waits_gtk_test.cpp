// ctest-label: integration
// wait_for through the road and its worker on the real clock, against the real stack and the
// GTK3 program of ours: windows that open and close, a program that quits, a toggle button.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <thread>

#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/gtk3_stack_test_support.h"
#include "src/internal_relay/ui_automation/recording_activity_log_test_support.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/internal_relay/ui_automation/road_test_support.h"
#include "src/internal_relay/ui_automation/waits.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using server::service::testing::RecordingSender;
using test_support::wait_until;
using testing::RecordingLog;

class WaitsGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new testing::Gtk3Stack;
    const std::string failed = stack_->start();
    ASSERT_EQ(failed, "");
    env_ = new test_support::ScopedEnv(stack_->x->env());
    road_ = new AutomationRoad(testing::accessibility_road_options(stack_->a11y_address));
  }
  static void TearDownTestSuite() {
    delete road_;
    delete env_;
    delete stack_;
  }

  void SetUp() override {
    ASSERT_NE(stack_, nullptr);
    window_ = xid_of("app", "xid");
    ASSERT_NE(window_, "w0");
    // The program registers itself on the bus a moment after it shows its window.
    button_ = element_in(window_, "drücken");
    ASSERT_NE(button_, "");
  }

  // The window the program `program` reports under `key`, once it reports one.
  static std::string xid_of(const std::string& program, const std::string& key) {
    Json state;
    wait_until(
        [&] {
          state = stack_->app_state(program);
          return state.is_object() && state.value(key, std::uint64_t{0}) != 0;
        },
        1min, 100ms);
    return "w" + std::to_string(state.is_object() ? state.value(key, std::uint64_t{0}) : 0);
  }

  std::uint64_t send(const Json& command, std::uint32_t timeout_ms = 30'000,
                     std::int32_t conn = 5) {
    vqz::UiAutomationRequest request;
    request.id = ++next_id_;
    request.timeout_ms = timeout_ms;
    request.payload = command.dump();
    server::interfaces::AutomationContext context;
    context.conn_id = conn;
    context.outgoing = queue_;
    context.activity_log = log_;
    context.remote_control = true;
    context.input_allowed = true;
    road_->handle_request(request, context);
    return request.id;
  }

  std::optional<Json> answered(std::uint64_t id) const {
    for (const auto& message : queue_->messages()) {
      const auto& response = message->ui_automation_response();
      if (response.id == id) return Json::parse(response.payload);
    }
    return std::nullopt;
  }
  Json answer(std::uint64_t id) const {
    std::optional<Json> got;
    wait_until([&] { return (got = answered(id)).has_value(); }, 1min, 100ms);
    return got.value_or(Json());
  }

  // A wait for an element named like `name` in `window`: its id, or empty.
  std::string element_in(const std::string& window, const std::string& name) {
    Json found;
    wait_until(
        [&] {
          found = answer(send({{"version", 1},
                               {"cmd", "wait_for"},
                               {"until", "appears"},
                               {"window", window},
                               {"name", name}}));
          return found.value("ok", false);
        },
        1min, 100ms);
    if (!found.value("ok", false)) return {};
    EXPECT_EQ(found["result"]["window"], window);
    return found["result"]["element"]["id"];
  }

  static testing::Gtk3Stack* stack_;
  static test_support::ScopedEnv* env_;
  static AutomationRoad* road_;
  std::string window_;
  std::string button_;
  std::shared_ptr<RecordingSender> queue_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::atomic<std::uint64_t> next_id_{0};
};
testing::Gtk3Stack* WaitsGtkTest::stack_ = nullptr;
test_support::ScopedEnv* WaitsGtkTest::env_ = nullptr;
AutomationRoad* WaitsGtkTest::road_ = nullptr;

TEST_F(WaitsGtkTest, AWindowAndItsButtonAppearAndTheButtonGoesWithItsWindow) {
  const std::uint64_t opened =
      send({{"version", 1}, {"cmd", "wait_for"}, {"until", "appears"}, {"title", "ZWEITFENSTER"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered(opened)) << answered(opened)->dump();
  ASSERT_EQ(::kill(stack_->app.pid(), SIGUSR1), 0);
  const Json window = answer(opened);
  ASSERT_TRUE(window.value("ok", false)) << window.dump();
  const std::string second = xid_of("app", "second_xid");
  EXPECT_EQ(window["result"]["met"], true);
  EXPECT_EQ(window["result"]["window"]["id"], second);
  EXPECT_EQ(window["result"]["window"]["title"], "Pelvantor Zweitfenster");
  EXPECT_GE(window["result"]["waited_ms"].get<std::uint64_t>(), 300u);

  const std::string close = element_in(second, "schließen");
  ASSERT_NE(close, "");
  const std::uint64_t gone =
      send({{"version", 1}, {"cmd", "wait_for"}, {"until", "disappears"}, {"element", close}});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered(gone));
  ASSERT_EQ(::kill(stack_->app.pid(), SIGUSR2), 0);
  const Json vanished = answer(gone);
  ASSERT_TRUE(vanished.value("ok", false)) << vanished.dump();
  EXPECT_EQ(vanished["result"]["gone"], close);
  EXPECT_EQ(vanished["result"]["met"], true);
  EXPECT_FALSE(log_->last().running);
  EXPECT_EQ(log_->last().action, "Warten, bis etwas verschwindet");
}

TEST_F(WaitsGtkTest, AnElementGoesWhenItsProgramQuits) {
  ASSERT_EQ(stack_->start_app("other", kGtk3TestApp), "");
  const std::string window = xid_of("other", "xid");
  ASSERT_NE(window, "w0");
  const std::string button = element_in(window, "drücken");
  ASSERT_NE(button, "");
  const std::uint64_t gone =
      send({{"version", 1}, {"cmd", "wait_for"}, {"until", "disappears"}, {"element", button}});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered(gone));
  stack_->apps.at("other").stop();
  const Json vanished = answer(gone);
  ASSERT_TRUE(vanished.value("ok", false)) << vanished.dump();
  EXPECT_EQ(vanished["result"]["gone"], button);
}

TEST_F(WaitsGtkTest, AToggleStateWaitForOnIsMetWhenTheButtonIsSwitchedOn) {
  const std::string toggle = element_in(window_, "umschalter");
  ASSERT_NE(toggle, "");
  ASSERT_TRUE(wait_until([] { return stack_->app_state()["toggle"] == false; }, 1min, 100ms));
  const std::uint64_t on = send({{"version", 1},
                                 {"cmd", "wait_for"},
                                 {"until", "property"},
                                 {"element", toggle},
                                 {"property", "toggle_state"},
                                 {"value", "ON"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered(on));
  const Json act = answer(
      send({{"version", 1}, {"cmd", "element_action"}, {"element", toggle}, {"action", "toggle"}}));
  ASSERT_TRUE(act.value("ok", false)) << act.dump();
  const Json met = answer(on);
  ASSERT_TRUE(met.value("ok", false)) << met.dump();
  EXPECT_EQ(met["result"]["met"], true);
  EXPECT_EQ(met["result"]["target"], toggle);
  EXPECT_EQ(met["result"]["value"], "on");
  EXPECT_EQ(stack_->app_state()["toggle"], true);
  // Back as the other tests expect it.
  answer(
      send({{"version", 1}, {"cmd", "element_action"}, {"element", toggle}, {"action", "toggle"}}));
  EXPECT_TRUE(wait_until([] { return stack_->app_state()["toggle"] == false; }, 1min, 100ms));
}

TEST_F(WaitsGtkTest, AHundredMillisecondWaitTimesOutWithWhatItLastSaw) {
  const Json late = answer(send({{"version", 1},
                                 {"cmd", "wait_for"},
                                 {"until", "appears"},
                                 {"window", window_},
                                 {"name", "gibt es nicht"}},
                                100));
  ASSERT_TRUE(late.value("ok", false)) << late.dump();
  const Json& result = late["result"];
  EXPECT_EQ(result["met"], false);
  EXPECT_EQ(result["timed_out"], true);
  EXPECT_EQ(result["last_state"], (Json{{"found", false}}));
  EXPECT_GE(result["waited_ms"].get<std::uint64_t>(), 100u);
  EXPECT_FALSE(log_->last().running);
}

TEST_F(WaitsGtkTest, LimitsPerConnectionAndProcessAndWaitsDroppedWithTheirConnection) {
  const Json never = {
      {"version", 1}, {"cmd", "wait_for"}, {"until", "appears"}, {"title", "nie da"}};
  std::vector<std::uint64_t> waiting;
  for (std::int32_t conn = 6; conn <= 9; ++conn)
    for (int i = 0; i < 16; ++i) waiting.push_back(send(never, 600'000, conn));
  const Json seventeenth = answer(send(never, 600'000, 6));
  EXPECT_EQ(seventeenth["code"], "failed");
  EXPECT_EQ(seventeenth["error"], too_many_connection_waits_text());
  const Json sixty_fifth = answer(send(never, 600'000, 10));
  EXPECT_EQ(sixty_fifth["code"], "failed");
  EXPECT_EQ(sixty_fifth["error"], too_many_process_waits_text());
  for (std::uint64_t id : waiting) EXPECT_FALSE(answered(id)) << id;

  // Waits whose deadline would pass soon go with their connection, unanswered.
  for (std::int32_t conn = 6; conn <= 9; ++conn) road_->connection_gone(conn);
  const std::uint64_t first = send(never, 2'000, 11);
  const std::uint64_t second = send(never, 2'000, 11);
  road_->connection_gone(11);
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(log_->mutex);
        return std::ranges::none_of(log_->entries, [](const auto& e) { return e.running; });
      },
      1min, 100ms));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(answered(first));
  EXPECT_FALSE(answered(second));
  for (std::uint64_t id : waiting) EXPECT_FALSE(answered(id)) << id;
  // Room again.
  EXPECT_TRUE(answer(send(never, 100, 6)).value("ok", false));
}

TEST_F(WaitsGtkTest, ConnectionsSendingWaitsAtOnceStayWithinTheLimits) {
  const Json never = {
      {"version", 1}, {"cmd", "wait_for"}, {"until", "appears"}, {"title", "nie da"}};
  constexpr std::int32_t kFirst = 20;
  constexpr int kConnections = 8;
  constexpr int kEach = 20;
  std::map<std::uint64_t, std::int32_t> sent;
  std::mutex sent_mutex;
  std::vector<std::thread> senders;
  for (int t = 0; t < kConnections; ++t) {
    senders.emplace_back([&, conn = kFirst + t] {
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t id = send(never, 600'000, conn);
        std::lock_guard lock(sent_mutex);
        sent[id] = conn;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // Jobs run in arrival order: once this one is answered, every wait above has been looked at.
  answer(send(never, 100, kFirst + kConnections));

  std::map<std::int32_t, int> kept;
  int refused = 0;
  for (const auto& [id, conn] : sent) {
    const auto got = answered(id);
    if (!got) {
      ++kept[conn];
      continue;
    }
    ++refused;
    EXPECT_EQ((*got)["code"], "failed");
    const std::string text = (*got)["error"];
    EXPECT_TRUE(text == too_many_connection_waits_text() || text == too_many_process_waits_text())
        << text;
  }
  EXPECT_EQ(refused, kConnections * kEach - 64);
  for (const auto& [conn, n] : kept) EXPECT_LE(n, 16) << conn;

  for (int t = 0; t <= kConnections; ++t) road_->connection_gone(kFirst + t);
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(log_->mutex);
        return std::ranges::none_of(log_->entries, [](const auto& e) { return e.running; });
      },
      1min, 100ms));
  const std::size_t answers = queue_->size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(queue_->size(), answers);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

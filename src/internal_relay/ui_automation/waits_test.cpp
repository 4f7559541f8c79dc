// ctest-label: integration
// Wait conditions on a virtual clock: the executor driven on the test's own thread (as the worker
// drives it), an X server of the test with windows of ours, and a scripted accessibility program
// on a private bus.
#include "src/internal_relay/ui_automation/waits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/fake_atspi_app.h"
#include "src/internal_relay/ui_automation/recording_activity_log_test_support.h"
#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/dbus_session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using server::service::testing::RecordingSender;
using testing::RecordingLog;

std::vector<std::uint32_t> checked_states() { return {1U << kStateChecked}; }

class WaitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    session_ = std::move(*bus).release();
    auto x = test_support::Xvfb::start();
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = std::move(*x).release();
    env_ = new test_support::ScopedEnv(xvfb_->env());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete xvfb_;
    delete session_;
  }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    client_.emplace();
    wm_.emplace(false);
    window_ = client_->create_window(100, 50, 400, 300);
    client_->set_bytes(window_, "WM_NAME", "Warteraum");
    client_->set_u32(window_, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    wm_->set_stacking({window_});
    client_->sync();
    start_app();
    auto bus = AtspiBus::connect(session_->address());
    ASSERT_TRUE(bus) << bus.error().message();
    executor_ = std::make_unique<AutomationExecutor>(std::move(*bus), clock_);
  }
  void TearDown() override { executor_.reset(); }

  // The program: one frame named like the window, holding a check box.
  void start_app() {
    auto app = FakeAtspiApp::start(session_->address(), true);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    app_->set_gtk_application({"/frame"});
    frame_.role = "frame";
    frame_.name = "Warteraum";
    frame_.extents = {100, 50, 400, 300};
    frame_.children = {{"", "/check"}};
    app_->set_object("/frame", frame_);
    FakeObject check;
    check.role = "check box";
    check.name = "Fertig";
    check.states = {0};
    app_->set_object("/check", check);
  }

  std::string w() const { return "w" + std::to_string(window_); }

  command::WaitFor wait(WaitUntil until) const {
    command::WaitFor out;
    out.until = until;
    return out;
  }

  // A job of connection `conn` accepted now; the answer is counted from here.
  void run(const command::WaitFor& cmd, std::int32_t conn = 3,
           std::chrono::milliseconds timeout = 10s) {
    AutomationJob job;
    job.command = cmd;
    job.context.conn_id = conn;
    job.context.outgoing = queue_;
    job.context.activity_log = log_;
    job.request_id = ++next_id_;
    job.timeout = timeout;
    job.started = clock_.now();
    executor_->execute(std::move(job));
  }

  void poll_after(std::chrono::milliseconds passed) {
    clock_.advance(passed);
    executor_->poll_waits();
  }

  // The last answer's envelope, with its request id.
  std::pair<std::uint64_t, Json> last_answer() const {
    const auto messages = queue_->messages();
    if (messages.empty()) return {0, Json()};
    const auto& response = messages.back()->ui_automation_response();
    return {response.id, Json::parse(response.payload)};
  }

  // Finds the check box through a wait that is met at once: its id.
  std::string register_check_box() {
    command::WaitFor found = wait(WaitUntil::kAppears);
    found.window = window_;
    found.criteria.name = "fertig";
    run(found);
    const Json answer = last_answer().second;
    EXPECT_TRUE(answer["result"]["met"].get<bool>()) << answer.dump();
    return answer["result"]["element"]["id"];
  }

  static test_support::DbusSession* session_;
  static test_support::Xvfb* xvfb_;
  static test_support::ScopedEnv* env_;
  std::optional<testing::TestClient> client_;
  std::optional<testing::FakeWindowManager> wm_;
  std::unique_ptr<FakeAtspiApp> app_;
  FakeObject frame_;
  xcb_window_t window_ = 0;
  base::FakeClock clock_;
  std::shared_ptr<RecordingSender> queue_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::unique_ptr<AutomationExecutor> executor_;
  std::uint64_t next_id_ = 0;
};
test_support::DbusSession* WaitsTest::session_ = nullptr;
test_support::Xvfb* WaitsTest::xvfb_ = nullptr;
test_support::ScopedEnv* WaitsTest::env_ = nullptr;

TEST_F(WaitsTest, AnElementThatAppearsIsMetAtTheFirstPollAfterIt) {
  command::WaitFor cmd = wait(WaitUntil::kAppears);
  cmd.window = window_;
  cmd.criteria.name = "weiter";
  clock_.advance(5ms);
  run(cmd);
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_TRUE(executor_->has_pending_waits());
  const auto entry = log_->last();
  EXPECT_EQ(entry.source, "Warteraum");
  EXPECT_EQ(entry.action, "Warten, bis etwas erscheint");
  EXPECT_EQ(entry.element, "Suche nach „weiter“");
  EXPECT_TRUE(entry.running);

  FakeObject next;
  next.role = "push button";
  next.name = "Weiter";
  next.extents = {150, 80, 60, 20};
  app_->set_object("/next", next);
  frame_.children.push_back({"", "/next"});
  app_->set_object("/frame", frame_);
  // Less than 50 ms since the last poll: not looked at yet.
  poll_after(40ms);
  EXPECT_EQ(queue_->size(), 0u);
  poll_after(30ms);
  ASSERT_EQ(queue_->size(), 1u);
  const auto [id, answer] = last_answer();
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  const Json& result = answer["result"];
  EXPECT_EQ(result["met"], true);
  EXPECT_EQ(result["waited_ms"], 70);
  EXPECT_EQ(result["window"], w());
  EXPECT_EQ(result["element"]["id"], "e1");
  EXPECT_EQ(result["element"]["name"], "Weiter");
  EXPECT_EQ(result["element"]["rect"], (Json{{"x", 50}, {"y", 30}, {"width", 60}, {"height", 20}}));
  EXPECT_FALSE(log_->last().running);
  EXPECT_EQ(log_->last().error, std::nullopt);
  EXPECT_FALSE(executor_->has_pending_waits());
}

TEST_F(WaitsTest, AHundredMillisecondWaitTimesOutWithItsLastState) {
  command::WaitFor cmd = wait(WaitUntil::kAppears);
  cmd.window = window_;
  cmd.criteria.name = "nie";
  run(cmd, 3, 100ms);
  poll_after(60ms);
  EXPECT_EQ(queue_->size(), 0u);
  poll_after(60ms);
  ASSERT_EQ(queue_->size(), 1u);
  EXPECT_EQ(last_answer().second["result"], (Json{{"met", false},
                                                  {"timed_out", true},
                                                  {"waited_ms", 120},
                                                  {"last_state", {{"found", false}}}}));
  EXPECT_FALSE(log_->last().running);

  // A window that shows up by the poll that finds the deadline passed still counts as met (an
  // element search would stop at once: walks end at the deadline).
  command::WaitFor window = wait(WaitUntil::kAppears);
  window.title = "zweites";
  run(window, 3, 100ms);
  ASSERT_EQ(queue_->size(), 1u);
  const xcb_window_t second = client_->create_window(0, 0, 50, 50);
  client_->set_bytes(second, "WM_NAME", "Zweites");
  wm_->set_stacking({window_, second});
  client_->sync();
  poll_after(500ms);
  ASSERT_EQ(queue_->size(), 2u);
  EXPECT_EQ(last_answer().second["result"]["met"], true);
  EXPECT_EQ(last_answer().second["result"]["waited_ms"], 500);
}

TEST_F(WaitsTest, AnElementDisappearsWhenItsProgramQuitsOrItsWindowCloses) {
  const std::string id = register_check_box();
  command::WaitFor cmd = wait(WaitUntil::kDisappears);
  cmd.element = std::stoull(id.substr(1));
  run(cmd);
  EXPECT_EQ(queue_->size(), 1u);
  EXPECT_EQ(log_->last().action, "Warten, bis etwas verschwindet");
  EXPECT_EQ(log_->last().source, "Warteraum");
  poll_after(60ms);
  EXPECT_EQ(queue_->size(), 1u);
  app_.reset();
  poll_after(60ms);
  ASSERT_EQ(queue_->size(), 2u);
  EXPECT_EQ(last_answer().second["result"],
            (Json{{"gone", id}, {"met", true}, {"waited_ms", 120}}));

  // The window closes while the program lives on.
  start_app();
  const std::string again = register_check_box();
  cmd.element = std::stoull(again.substr(1));
  run(cmd);
  poll_after(60ms);
  EXPECT_EQ(queue_->size(), 3u);
  client_->destroy(window_);
  client_->sync();
  poll_after(60ms);
  ASSERT_EQ(queue_->size(), 4u);
  EXPECT_EQ(last_answer().second["result"]["gone"], again);
  // Nothing can be found in a window that is gone.
  command::WaitFor appear = wait(WaitUntil::kAppears);
  appear.window = window_;
  appear.criteria.name = "fertig";
  run(appear);
  const Json failed = last_answer().second;
  EXPECT_EQ(failed["code"], "stale");
  EXPECT_EQ(failed["error"], "Das beobachtete Fenster „" + w() + "“ wurde geschlossen.");
}

TEST_F(WaitsTest, AToggleStateWaitComparesAsciiLettersWithoutCase) {
  const std::string id = register_check_box();
  command::WaitFor cmd = wait(WaitUntil::kProperty);
  cmd.element = std::stoull(id.substr(1));
  cmd.property = WaitProperty::kToggleState;
  cmd.value = "ON";
  run(cmd);
  EXPECT_EQ(log_->last().action, "Warten auf einen Eigenschaftswert");
  poll_after(60ms);
  EXPECT_EQ(queue_->size(), 1u);
  FakeObject check = app_->object("/check");
  check.states = checked_states();
  app_->set_object("/check", check);
  poll_after(60ms);
  ASSERT_EQ(queue_->size(), 2u);
  EXPECT_EQ(last_answer().second["result"],
            (Json{{"target", id}, {"value", "on"}, {"met", true}, {"waited_ms", 120}}));

  struct Case {
    std::string_view current, wanted;
    bool equal;
  };
  for (const Case& c : {Case{"on", "ON", true}, Case{"On", "oN", true}, Case{"ä", "Ä", false},
                        Case{"ä", "ä", true}, Case{"on", "on ", false}, Case{"", "", true}}) {
    EXPECT_EQ(wait_value_equals(c.current, c.wanted), c.equal) << c.current << " " << c.wanted;
  }
}

TEST_F(WaitsTest, WindowSearchesAndTheWindowTitleComeFromX11) {
  // The title property is the X11 title, not the frame's accessible name.
  client_->set_bytes(window_, "_NET_WM_NAME", "Neuer Titel", "UTF8_STRING");
  client_->sync();
  command::WaitFor title = wait(WaitUntil::kProperty);
  title.window = window_;
  title.property = WaitProperty::kTitle;
  title.value = "neuer titel";
  run(title);
  ASSERT_EQ(queue_->size(), 1u);
  EXPECT_EQ(last_answer().second["result"]["value"], "Neuer Titel");

  command::WaitFor appear = wait(WaitUntil::kAppears);
  appear.title = "DIALOG";
  run(appear);
  command::WaitFor gone = wait(WaitUntil::kDisappears);
  gone.title = "neuer";
  run(gone);
  EXPECT_EQ(queue_->size(), 1u);
  EXPECT_EQ(log_->last().source, "Fensterautomatisierung");
  EXPECT_EQ(log_->last().action, "Warten, bis etwas verschwindet: Suche nach „neuer“");

  const xcb_window_t dialog = client_->create_window(0, 0, 50, 50);
  client_->set_bytes(dialog, "WM_NAME", "Ein Dialog");
  client_->destroy(window_);
  wm_->set_stacking({dialog});
  client_->sync();
  poll_after(60ms);
  ASSERT_EQ(queue_->size(), 3u);
  const auto messages = queue_->messages();
  const Json appeared = Json::parse(messages[1]->ui_automation_response().payload)["result"];
  EXPECT_EQ(appeared["met"], true);
  EXPECT_EQ(appeared["window"]["id"], "w" + std::to_string(dialog));
  EXPECT_EQ(Json::parse(messages[2]->ui_automation_response().payload)["result"],
            (Json{{"gone", "neuer"}, {"met", true}, {"waited_ms", 60}}));
}

TEST_F(WaitsTest, AClosedConnectionsWaitsVanishWithoutAnswers) {
  command::WaitFor cmd = wait(WaitUntil::kAppears);
  cmd.title = "nie da";
  run(cmd, 3);
  run(cmd, 3);
  cmd.title = "Warteraum";
  cmd.process = "+" + std::to_string(::getpid() + 1);  // not this process: pending
  run(cmd, 4);
  EXPECT_EQ(queue_->size(), 0u);
  executor_->connection_closed(3);
  EXPECT_FALSE(log_->entries[0].running);
  EXPECT_FALSE(log_->entries[1].running);
  EXPECT_TRUE(log_->entries[2].running);
  // The other connection's wait is still answered.
  client_->set_u32(window_, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid() + 1)});
  client_->sync();
  poll_after(60ms);
  ASSERT_EQ(queue_->size(), 1u);
  EXPECT_EQ(last_answer().first, 3u);
  EXPECT_FALSE(log_->entries[2].running);

  // A worker that ends drops what is still pending the same way.
  cmd.title = "nie da";
  run(cmd, 4);
  EXPECT_TRUE(log_->last().running);
  executor_.reset();
  EXPECT_FALSE(log_->last().running);
  EXPECT_EQ(queue_->size(), 1u);
}

TEST_F(WaitsTest, SixteenWaitsPerConnectionAndSixtyFourInTheProcess) {
  command::WaitFor cmd = wait(WaitUntil::kAppears);
  cmd.title = "nie da";
  for (int i = 0; i < 16; ++i) run(cmd, 3);
  EXPECT_EQ(queue_->size(), 0u);
  run(cmd, 3);
  ASSERT_EQ(queue_->size(), 1u);
  Json refused = last_answer().second;
  EXPECT_EQ(refused["code"], "failed");
  EXPECT_EQ(refused["error"], too_many_connection_waits_text());
  EXPECT_EQ(log_->last().error, too_many_connection_waits_text());
  EXPECT_FALSE(log_->last().running);

  for (std::int32_t conn = 4; conn <= 6; ++conn)
    for (int i = 0; i < 16; ++i) run(cmd, conn);
  EXPECT_EQ(queue_->size(), 1u);
  run(cmd, 7);
  ASSERT_EQ(queue_->size(), 2u);
  refused = last_answer().second;
  EXPECT_EQ(refused["code"], "failed");
  EXPECT_EQ(refused["error"], too_many_process_waits_text());

  // A wait that is met at once takes no place, but is refused all the same once the list is full.
  executor_->connection_closed(3);
  for (int i = 0; i < 16; ++i) run(cmd, 7);
  EXPECT_EQ(queue_->size(), 2u);
  cmd.title = "Warteraum";
  run(cmd, 8);
  EXPECT_EQ(last_answer().second["error"], too_many_process_waits_text());
  // Every poll looks at all 64 and answers none.
  poll_after(60ms);
  EXPECT_EQ(queue_->size(), 3u);
}

TEST(WaitsClock, WaitedMillisecondsAreTruncatedAndNeverNegative) {
  const std::chrono::steady_clock::time_point start{10s};
  EXPECT_EQ(waited_ms(start, start + 1999999ns), 1u);
  EXPECT_EQ(waited_ms(start, start + 2ms), 2u);
  EXPECT_EQ(waited_ms(start, start - 1ms), 0u);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

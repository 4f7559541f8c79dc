// ctest-label: integration
// The executor's tree and search commands through the road and its worker, against the real
// stack and the GTK3 program of ours.
#include <gtest/gtest.h>

#include <mutex>

#include "libs/base/process.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/gtk3_stack_test_support.h"
#include "src/internal_relay/ui_automation/position_image_test_support.h"
#include "src/internal_relay/ui_automation/recording_activity_log_test_support.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/scoped_env.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using Json = nlohmann::json;
using server::service::testing::RecordingSender;

using testing::Entry;
using testing::RecordingLog;

std::size_t count_nodes(const Json& node) {
  std::size_t n = 1;
  if (node.contains("children"))
    for (const Json& child : node["children"]) n += count_nodes(child);
  return n;
}

class ExecutorGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new testing::Gtk3Stack;
    const std::string failed = stack_->start();
    ASSERT_EQ(failed, "");
    // The X11 side takes the display from the environment.
    env_ = new test_support::ScopedEnv(stack_->x->env());
    RoadOptions options;
    options.make_executor = []() -> std::unique_ptr<CommandExecutor> {
      auto bus = AtspiBus::connect(stack_->a11y_address);
      if (!bus) return nullptr;
      return std::make_unique<AutomationExecutor>(std::move(*bus));
    };
    road_ = new AutomationRoad(std::move(options));
  }
  static void TearDownTestSuite() {
    delete road_;
    delete env_;
    delete stack_;
  }

  void SetUp() override {
    ASSERT_NE(stack_, nullptr);
    Json state;
    ASSERT_TRUE(testing::eventually_true([&] {
      state = stack_->app_state();
      return state.is_object() && state.contains("xid");
    }));
    window_ = "w" + std::to_string(state["xid"].get<std::uint64_t>());
    context_.conn_id = 4;
    context_.outgoing = queue_;
    context_.activity_log = log_;
    context_.remote_control = true;
    context_.input_allowed = true;
    // The program registers itself on the bus a moment after it shows its window.
    Json answer;
    ASSERT_TRUE(testing::eventually_true([&] {
      answer = run({{"version", 1}, {"cmd", "get_tree"}, {"target", window_}, {"depth", 1}});
      return answer.value("ok", false);
    })) << answer.dump();
  }

  Json run(const Json& command) {
    vqz::UiAutomationRequest request;
    request.id = ++next_id_;
    request.timeout_ms = 30'000;
    request.payload = command.dump();
    const std::size_t before = queue_->messages().size();
    road_->handle_request(request, context_);
    testing::eventually_true([&] { return queue_->messages().size() > before; });
    const auto messages = queue_->messages();
    if (messages.size() == before) return Json();
    return Json::parse(messages.back()->ui_automation_response().payload);
  }

  static testing::Gtk3Stack* stack_;
  static test_support::ScopedEnv* env_;
  static AutomationRoad* road_;
  std::string window_;
  std::shared_ptr<RecordingSender> queue_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  server::interfaces::AutomationContext context_;
  std::uint64_t next_id_ = 0;
};
testing::Gtk3Stack* ExecutorGtkTest::stack_ = nullptr;
test_support::ScopedEnv* ExecutorGtkTest::env_ = nullptr;
AutomationRoad* ExecutorGtkTest::road_ = nullptr;

TEST_F(ExecutorGtkTest, GetTreeKeepsToItsDepthAndElementLimit) {
  Json one = run({{"version", 1}, {"cmd", "get_tree"}, {"target", window_}, {"depth", 1}});
  ASSERT_TRUE(one.value("ok", false)) << one.dump();
  const Json& root = one["result"]["root"];
  EXPECT_EQ(root["id"], window_);
  EXPECT_EQ(one["result"]["window"], window_);
  EXPECT_TRUE(one["result"]["truncated"].is_null());
  ASSERT_FALSE(root["children"].empty());
  EXPECT_EQ(root["child_count"], root["children"].size());
  for (const Json& child : root["children"]) {
    EXPECT_FALSE(child.contains("children")) << child.dump();
    EXPECT_TRUE(child["child_count"].is_number()) << child.dump();
    EXPECT_EQ(child["id"].get<std::string>().front(), 'e');
  }
  EXPECT_EQ(log_->last().action, "Elementbaum lesen");
  EXPECT_EQ(log_->last().source, "Pelvantor Testfenster");
  EXPECT_FALSE(log_->last().running);

  Json limited = run({{"version", 1},
                      {"cmd", "get_tree"},
                      {"target", window_},
                      {"depth", 10},
                      {"max_elements", 5}});
  ASSERT_TRUE(limited.value("ok", false)) << limited.dump();
  EXPECT_EQ(limited["result"]["truncated"], "max_elements");
  EXPECT_EQ(count_nodes(limited["result"]["root"]), 6u);

  // On an element, the root carries the element's own id.
  const std::string child_id = one["result"]["root"]["children"][0]["id"];
  Json below = run({{"version", 1}, {"cmd", "get_tree"}, {"target", child_id}, {"depth", 2}});
  ASSERT_TRUE(below.value("ok", false)) << below.dump();
  EXPECT_EQ(below["result"]["root"]["id"], child_id);
}

TEST_F(ExecutorGtkTest, AnElementNeverIssuedIsLoggedWithoutTitleAndInvalid) {
  Json never = run({{"version", 1}, {"cmd", "get_tree"}, {"target", "e999999"}});
  EXPECT_FALSE(never.value("ok", true)) << never.dump();
  EXPECT_EQ(never["code"], "invalid");
  const Entry entry = log_->last();
  EXPECT_EQ(entry.source, "Fenster ohne Titel");
  EXPECT_EQ(entry.error, never["error"].get<std::string>());
}

TEST_F(ExecutorGtkTest, FindElementsMatchesTextWithoutCaseAndStopsAtItsResultLimit) {
  Json found = run({{"version", 1},
                    {"cmd", "find_elements"},
                    {"window", window_},
                    {"text", "DRÜCKEN"},
                    {"name", "nicht dieser"}});
  ASSERT_TRUE(found.value("ok", false)) << found.dump();
  // The name criterion must match too: nothing.
  EXPECT_TRUE(found["result"]["elements"].empty());
  EXPECT_EQ(log_->last().element, "Suche nach „DRÜCKEN“");
  EXPECT_EQ(log_->last().action, "Elemente suchen");

  Json by_text =
      run({{"version", 1}, {"cmd", "find_elements"}, {"window", window_}, {"text", "DRÜCKEN"}});
  ASSERT_TRUE(by_text.value("ok", false)) << by_text.dump();
  ASSERT_EQ(by_text["result"]["elements"].size(), 1u) << by_text.dump();
  EXPECT_EQ(by_text["result"]["elements"][0]["name"], "Drücken");
  EXPECT_TRUE(by_text["result"]["truncated"].is_null());

  Json buttons = run({{"version", 1},
                      {"cmd", "find_elements"},
                      {"window", window_},
                      {"class_name", "push button"},
                      {"max_results", 1}});
  ASSERT_TRUE(buttons.value("ok", false)) << buttons.dump();
  EXPECT_EQ(buttons["result"]["elements"].size(), 1u);
  EXPECT_EQ(buttons["result"]["truncated"], "max_results");

  // Every element once, though it may be reached again.
  Json every = run({{"version", 1},
                    {"cmd", "find_elements"},
                    {"window", window_},
                    {"text", "e"},
                    {"max_results", 2000}});
  ASSERT_TRUE(every.value("ok", false)) << every.dump();
  std::set<std::string> ids;
  for (const Json& e : every["result"]["elements"]) ids.insert(e["id"].get<std::string>());
  EXPECT_GT(ids.size(), 3u);
  EXPECT_EQ(ids.size(), every["result"]["elements"].size());
}

TEST_F(ExecutorGtkTest, FindElementsOnAGoneWindowIsStaleAndLoggedSo) {
  const std::string gone = "w" + std::to_string(0x7ffffffULL);
  Json stale = run({{"version", 1}, {"cmd", "find_elements"}, {"window", gone}, {"name", "x"}});
  EXPECT_FALSE(stale.value("ok", true)) << stale.dump();
  EXPECT_EQ(stale["code"], "stale");
  EXPECT_EQ(log_->last().error, stale["error"].get<std::string>());
}

// The element's pointer click runs as a gesture on a helper: its events go to the context's
// input path (here xdotool on the test's X server) at the element's centre, the program counts
// the click, and the answer and the activity entry come from the helper.
TEST_F(ExecutorGtkTest, AnElementClickIsAGestureAtTheElementsCentre) {
  std::mutex mutex;
  std::vector<vqz::MouseEvent> sent;
  context_.inject_mouse_event = [&](const vqz::MouseEvent& event) {
    {
      std::lock_guard lock(mutex);
      sent.push_back(event);
    }
    std::vector<std::string> argv{"xdotool"};
    if (event.mask == 0) {
      argv.insert(argv.end(),
                  {"mousemove", "--sync", std::to_string(event.x), std::to_string(event.y)});
    } else {
      argv.insert(argv.end(), {event.mask == 9 ? "mousedown" : "mouseup", "1"});
    }
    base::ProcessOptions options;
    options.env = stack_->env;
    auto done = base::run_process(argv, options);
    EXPECT_TRUE(done && done->success()) << argv[1];
  };
  Json found =
      run({{"version", 1}, {"cmd", "find_elements"}, {"window", window_}, {"name", "Drücken"}});
  ASSERT_TRUE(found.value("ok", false)) << found.dump();
  ASSERT_EQ(found["result"]["elements"].size(), 1u) << found.dump();
  const std::string id = found["result"]["elements"][0]["id"];
  const int clicks = stack_->app_state()["clicks"].get<int>();

  Json clicked =
      run({{"version", 1}, {"cmd", "element_action"}, {"element", id}, {"action", "click"}});
  ASSERT_TRUE(clicked.value("ok", false)) << clicked.dump();
  EXPECT_EQ(clicked["result"], (Json{{"action", "click"}, {"done", true}, {"element", id}}));
  EXPECT_TRUE(testing::eventually_true(
      [&] { return stack_->app_state()["clicks"].get<int>() == clicks + 1; }));
  const Json rect = stack_->app_state()["rects"]["button"];
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].mask, 9);
  EXPECT_EQ(sent[2].mask, 10);
  for (const auto& event : sent) {
    EXPECT_NEAR(event.x, rect[0].get<int>() + rect[2].get<int>() / 2, 1);
    EXPECT_NEAR(event.y, rect[1].get<int>() + rect[3].get<int>() / 2, 1);
  }
  const Entry entry = log_->last();
  EXPECT_EQ(entry.action, "click");
  EXPECT_FALSE(entry.running);
  EXPECT_EQ(entry.error, std::nullopt);
}

// A shot of one element: the piece of the display's frame under the element's rectangle, which
// the answer gives relative to the window's outer frame (as window_mouse takes its points).
TEST_F(ExecutorGtkTest, AnElementShotIsCutAtTheElementsRectangle) {
  context_.displays = {server::interfaces::DisplayRect{0, 0, 1280, 800}};
  context_.forward_capture_request = [](std::size_t display, server::interfaces::CaptureRequest r,
                                        server::interfaces::CaptureReplySender reply) {
    EXPECT_EQ(display, 0u);
    reply.send({r.id, "", testing::position_png(1280, 800)});
    return true;
  };
  Json found =
      run({{"version", 1}, {"cmd", "find_elements"}, {"window", window_}, {"name", "Drücken"}});
  ASSERT_EQ(found["result"]["elements"].size(), 1u) << found.dump();
  const std::string id = found["result"]["elements"][0]["id"];
  Json shot =
      run({{"version", 1}, {"cmd", "window_screenshot"}, {"window", window_}, {"element", id}});
  ASSERT_TRUE(shot.value("ok", false)) << shot.dump();
  const Json state = stack_->app_state();
  const Json& button = state["rects"]["button"];
  const auto frame = x11_window_frame_rect(state["xid"].get<std::uint64_t>());
  ASSERT_TRUE(frame);
  const Json& r = shot["result"];
  EXPECT_EQ(r["element"], id);
  EXPECT_EQ(r["display"], 0);
  EXPECT_TRUE(r["clipped"].is_null());
  EXPECT_EQ(r["rect"]["x"], button[0].get<int>() - frame->x);
  EXPECT_EQ(r["rect"]["y"], button[1].get<int>() - frame->y);
  EXPECT_EQ(r["width"], button[2]);
  EXPECT_EQ(r["height"], button[3]);
  auto png =
      base::image::decode_png_rgba(queue_->messages().back()->ui_automation_response().image);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels[0], button[0].get<int>() & 0xff);
  EXPECT_EQ(png->pixels[1], button[1].get<int>() & 0xff);
  EXPECT_EQ(log_->last().action, "Fensteraufnahme");
  EXPECT_FALSE(log_->last().element.empty());
  EXPECT_FALSE(log_->last().running);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

// ctest-label: integration
// The executor's tree and search commands through the road and its worker, against the real
// stack and the GTK3 program of ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "libs/base/process.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/gtk3_stack_test_support.h"
#include "src/internal_relay/ui_automation/position_image_test_support.h"
#include "src/internal_relay/ui_automation/recording_activity_log_test_support.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/internal_relay/ui_automation/road_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using namespace std::chrono_literals;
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

// The stack with the program of ours showing `kWidgets` widgets (0: its window of every widget
// kind), and the road whose worker reads it; one per test program.
template <int kWidgets>
class StackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new testing::GtkStack;
    stack_->widgets = kWidgets;
    const std::string failed = stack_->start();
    ASSERT_EQ(failed, "");
    // Beside the window of every widget kind, the same widgets with a header bar and in GTK4.
    std::vector<std::string> programs = {"app"};
    if constexpr (kWidgets == 0) {
      ASSERT_EQ(stack_->start_app("gtk3_csd", kGtk3TestApp, {"--csd"}), "");
      ASSERT_EQ(stack_->start_app("gtk4", kGtk4TestApp), "");
      ASSERT_EQ(stack_->start_app("gtk4_csd", kGtk4TestApp, {"--csd"}), "");
      programs.insert(programs.end(), {"gtk3_csd", "gtk4", "gtk4_csd"});
    }
    // Every window is there before a test raises one: openbox gives the focus to each new one.
    ASSERT_EQ(stack_->wait_managed(programs), "");
    // The X11 side takes the display from the environment.
    env_ = new test_support::ScopedEnv(stack_->x->env());
    road_ = new AutomationRoad(testing::accessibility_road_options(stack_->a11y_address));
  }
  static void TearDownTestSuite() {
    delete road_;
    road_ = nullptr;
    delete env_;
    env_ = nullptr;
    delete stack_;
    stack_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(stack_, nullptr);
    Json state;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          state = stack_->app_state();
          return state.is_object() && state.contains("xid");
        },
        1min, 100ms));
    window_ = "w" + std::to_string(state["xid"].get<std::uint64_t>());
    context_.conn_id = 4;
    context_.outgoing = queue_;
    context_.activity_log = log_;
    context_.remote_control = true;
    context_.input_allowed = true;
    // The program registers itself on the bus a moment after it shows its window.
    Json answer;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          answer = run({{"version", 1}, {"cmd", "get_tree"}, {"target", window_}, {"depth", 1}});
          return answer.value("ok", false);
        },
        1min, 100ms))
        << answer.dump();
  }

  // The answer to `command` with the agent's time budget `timeout_ms`; null when none came
  // within that budget and a minute more.
  Json run(const Json& command, std::uint32_t timeout_ms = 60'000) {
    vqz::UiAutomationRequest request;
    request.id = ++next_id_;
    request.timeout_ms = timeout_ms;
    request.payload = command.dump();
    const std::size_t before = queue_->messages().size();
    road_->handle_request(request, context_);
    for (std::uint32_t i = 0; i <= timeout_ms / 60'000 && queue_->messages().size() == before; ++i)
      test_support::wait_until([&] { return queue_->messages().size() > before; }, 1min, 100ms);
    const auto messages = queue_->messages();
    if (messages.size() == before) return Json();
    return Json::parse(messages.back()->ui_automation_response().payload);
  }

  static inline testing::GtkStack* stack_ = nullptr;
  static inline test_support::ScopedEnv* env_ = nullptr;
  static inline AutomationRoad* road_ = nullptr;
  std::string window_;
  std::shared_ptr<RecordingSender> queue_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  server::interfaces::AutomationContext context_;
  std::uint64_t next_id_ = 0;
};

using ExecutorGtkTest = StackTest<0>;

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
  EXPECT_TRUE(test_support::wait_until(
      [&] { return stack_->app_state()["clicks"].get<int>() == clicks + 1; }, 1min, 100ms));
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

// Every node of the tree below `node` (itself included) at depth `depth`, in the tree's order.
void collect_nodes(const Json& node, std::size_t depth,
                   std::vector<std::pair<const Json*, std::size_t>>& out) {
  out.emplace_back(&node, depth);
  if (node.contains("children"))
    for (const Json& child : node["children"]) collect_nodes(child, depth + 1, out);
}

std::vector<std::pair<const Json*, std::size_t>> tree_nodes(const Json& answer) {
  std::vector<std::pair<const Json*, std::size_t>> out;
  collect_nodes(answer["result"]["root"], 0, out);
  return out;
}

std::set<std::string> ids_of(const Json& elements) {
  std::set<std::string> ids;
  for (const Json& e : elements) ids.insert(e["id"].get<std::string>());
  return ids;
}

Json get_tree(const std::string& target, int depth, int max_elements) {
  return {{"version", 1},
          {"cmd", "get_tree"},
          {"target", target},
          {"depth", depth},
          {"max_elements", max_elements}};
}

// The window of 1,000 widgets: 500 labels "Feld {even i}" and 500 buttons, ten of each name
// "Knopf 0" to "Knopf 49", in 100 rows of a scrolled column.
using ThousandWidgetsTest = StackTest<1000>;

TEST_F(ThousandWidgetsTest, GetTreeReachesEveryWidgetAndKeepsToEachDepth) {
  const Json whole = run(get_tree(window_, 10, 2000));
  ASSERT_TRUE(whole.value("ok", false)) << whole.dump().substr(0, 2000);
  EXPECT_TRUE(whole["result"]["truncated"].is_null());
  const auto nodes = tree_nodes(whole);
  std::size_t deepest = 0;
  std::set<std::string> ids;
  std::set<std::string> labels;
  std::map<std::string, int> buttons;
  for (const auto& [node, depth] : nodes) {
    deepest = std::max(deepest, depth);
    ids.insert((*node)["id"].get<std::string>());
    const std::string name = node->value("name", "");
    if (name.starts_with("Feld ")) labels.insert(name);
    if ((*node)["control_type"] == "Button") ++buttons[name];
    // Every node whose children were listed shows them all.
    if (node->contains("children")) {
      EXPECT_EQ((*node)["child_count"], (*node)["children"].size()) << node->dump();
    }
  }
  EXPECT_EQ(ids.size(), nodes.size()) << "an element listed twice under one id";
  EXPECT_EQ(labels.size(), 500u);
  ASSERT_EQ(buttons.size(), 50u);
  for (const auto& [name, count] : buttons) EXPECT_EQ(count, 10) << name;
  ASSERT_GE(deepest, 3u);

  // Each shallower depth: nothing below it, and the nodes at it are counted but not expanded.
  for (std::size_t depth = 1; depth <= deepest; ++depth) {
    const Json cut = run(get_tree(window_, static_cast<int>(depth), 2000));
    ASSERT_TRUE(cut.value("ok", false)) << depth;
    EXPECT_TRUE(cut["result"]["truncated"].is_null()) << depth;
    std::size_t at_limit = 0;
    for (const auto& [node, d] : tree_nodes(cut)) {
      ASSERT_LE(d, depth);
      if (d < depth) continue;
      ++at_limit;
      EXPECT_FALSE(node->contains("children")) << node->dump();
      EXPECT_TRUE((*node)["child_count"].is_number()) << node->dump();
    }
    EXPECT_GT(at_limit, 0u) << depth;
  }

  // A second reading of the same objects names them by the same ids.
  const Json again = run(get_tree(window_, 10, 2000));
  ASSERT_TRUE(again.value("ok", false));
  std::set<std::string> again_ids;
  for (const auto& [node, depth] : tree_nodes(again)) again_ids.insert((*node)["id"]);
  EXPECT_EQ(again_ids, ids);
}

TEST_F(ThousandWidgetsTest, FindElementsReportsEachOfManyEquallyNamedButtons) {
  const Json named = run({{"version", 1},
                          {"cmd", "find_elements"},
                          {"window", window_},
                          {"name", "Knopf 7"},
                          {"max_results", 2000}});
  ASSERT_TRUE(named.value("ok", false)) << named.dump();
  EXPECT_TRUE(named["result"]["truncated"].is_null());
  const Json& found = named["result"]["elements"];
  ASSERT_EQ(found.size(), 10u) << named.dump();
  for (const Json& e : found) {
    EXPECT_EQ(e["name"], "Knopf 7");
    EXPECT_EQ(e["control_type"], "Button");
  }
  // Ten objects, not one object found ten times.
  EXPECT_EQ(ids_of(found).size(), 10u);

  // The same buttons by text in other letters, under the same ids.
  const Json by_text = run({{"version", 1},
                            {"cmd", "find_elements"},
                            {"window", window_},
                            {"text", "knopf 7"},
                            {"max_results", 2000}});
  ASSERT_TRUE(by_text.value("ok", false)) << by_text.dump();
  EXPECT_EQ(ids_of(by_text["result"]["elements"]), ids_of(found));

  const Json every = run({{"version", 1},
                          {"cmd", "find_elements"},
                          {"window", window_},
                          {"control_type", "Button"},
                          {"max_results", 2000}});
  ASSERT_TRUE(every.value("ok", false));
  EXPECT_EQ(ids_of(every["result"]["elements"]).size(), 500u);
  EXPECT_TRUE(every["result"]["truncated"].is_null());

  const Json first = run({{"version", 1},
                          {"cmd", "find_elements"},
                          {"window", window_},
                          {"control_type", "Button"},
                          {"max_results", 499}});
  ASSERT_TRUE(first.value("ok", false));
  EXPECT_EQ(first["result"]["elements"].size(), 499u);
  EXPECT_EQ(first["result"]["truncated"], "max_results");
}

// The window of 10,000 widgets in 1,000 rows.
using TenThousandWidgetsTest = StackTest<10000>;

TEST_F(TenThousandWidgetsTest, GetTreeStopsAtItsElementLimitAndAtTheDeadline) {
  const Json full = run(get_tree(window_, 10, 2000));
  ASSERT_TRUE(full.value("ok", false)) << full.dump().substr(0, 2000);
  EXPECT_EQ(full["result"]["truncated"], "max_elements");
  EXPECT_EQ(count_nodes(full["result"]["root"]), 2001u);

  // The least budget an agent may give: far too short for 2,000 elements, so the walk stops
  // early and answers with what it found.
  const Json hurried = run(get_tree(window_, 10, 2000), 100);
  ASSERT_TRUE(hurried.value("ok", false)) << hurried.dump().substr(0, 2000);
  EXPECT_EQ(hurried["result"]["truncated"], "timeout");
  EXPECT_EQ(hurried["result"]["root"]["id"], window_);
  EXPECT_LT(count_nodes(hurried["result"]["root"]), 2001u);
  EXPECT_EQ(log_->last().action, "Elementbaum lesen");
  EXPECT_EQ(log_->last().error, std::nullopt);
}

TEST_F(TenThousandWidgetsTest, FindElementsSearchesEverythingAndTheFirstMatchOnlyItsBudget) {
  const Json last =
      run({{"version", 1}, {"cmd", "find_elements"}, {"window", window_}, {"name", "Feld 9998"}},
          600'000);
  ASSERT_TRUE(last.value("ok", false)) << last.dump();
  ASSERT_EQ(last["result"]["elements"].size(), 1u) << last.dump();
  EXPECT_TRUE(last["result"]["truncated"].is_null());

  // The first-match search (of waits and element lookups) tests 5,000 elements at most: the
  // row widgets begin after about a thousand rows, so "Feld 1000" lies within, "Feld 9998"
  // beyond.
  auto bus = AtspiBus::connect(stack_->a11y_address);
  ASSERT_TRUE(bus);
  AtspiContext ctx;
  ctx.bus = std::move(*bus);
  ctx.windows = x11_window_lookup();
  ctx.bus.begin_command(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  const std::uint64_t xid = std::stoull(window_.substr(1));
  auto root = atspi_window_root(ctx, xid);
  ASSERT_TRUE(root);
  for (const auto& [name, reached] : {std::pair{"Feld 1000", true}, {"Feld 9998", false}}) {
    ElementFilter filter;
    filter.name = name;
    auto found = atspi_find_first(ctx, filter, *root);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->has_value(), reached) << name;
    if (*found) {
      EXPECT_EQ((*found)->props.name, name);
    }
  }
  EXPECT_FALSE(ctx.bus.past_deadline());
}

// A widget of our programs and how to find it: GTK4 names some widgets by their class.
struct WidgetQuery {
  std::string widget;
  Json gtk3;
  Json gtk4;
};

bool has(const Json& list, const std::string& name) {
  return std::find(list.begin(), list.end(), Json(name)) != list.end();
}

// Each widget's element_info rectangle hits the widget where the program says it is, with server-
// side decorations (openbox) and client-side ones (a header bar), in GTK3 (screen coordinates,
// exactly the widget) and GTK4 (counted from its window, and only the widget's content).
TEST_F(ExecutorGtkTest, ElementInfoOfEveryWidgetHitsItInGtk3AndGtk4WithEitherDecoration) {
  const std::vector<WidgetQuery> queries = {
      {"button", {{"name", "Drücken"}}, {{"name", "Drücken"}}},
      {"entry", {{"name", "Eingabe"}}, {{"name", "Eingabe"}}},
      {"password", {{"name", "Kennwort"}}, {{"name", "Kennwort"}}},
      {"check", {{"name", "Gemischt"}}, {{"name", "Gemischt"}}},
      {"toggle", {{"name", "Umschalter"}}, {{"name", "Umschalter"}}},
      {"scale", {{"name", "Regler"}}, {{"name", "Regler"}}},
      {"expander", {{"name", "Mehr"}}, {{"name", "GtkExpander"}}},
      {"combo", {{"name", "Auswahl"}}, {{"name", "Auswahl"}}},
      {"list", {{"name", "Liste"}}, {{"name", "Liste"}}},
      {"radio_b", {{"name", "Radio B"}}, {{"name", "Radio B"}}},
      {"menubar", {{"class_name", "menu bar"}}, {{"class_name", "menu bar"}}},
      {"unnamed", {{"name", "Öffnen"}, {"class_name", "push button"}}, {{"name", "GtkButton"}}},
  };
  struct Program {
    std::string name;
    std::string framework;
  };
  for (const Program& program : {Program{"app", "gtk"}, Program{"gtk3_csd", "gtk"},
                                 Program{"gtk4", "GTK"}, Program{"gtk4_csd", "GTK"}}) {
    SCOPED_TRACE(program.name);
    const bool gtk4 = program.framework == "GTK";
    Json state;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          state = stack_->app_state(program.name);
          return state.is_object() && state.contains("rects") && state["rects"].size() == 12;
        },
        1min, 100ms));
    const std::string window = "w" + std::to_string(state["xid"].get<std::uint64_t>());
    Json frame;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          frame = run({{"version", 1}, {"cmd", "element_info"}, {"element", window}});
          return frame.value("ok", false);
        },
        1min, 100ms))
        << frame.dump();
    const Json& f = frame["result"];
    EXPECT_EQ(f["id"], window);
    EXPECT_EQ(f["window"], window);
    EXPECT_EQ(f["title"], "Pelvantor Testfenster");
    EXPECT_EQ(f["framework"], program.framework);
    EXPECT_EQ(f["control_type"], "Window");
    EXPECT_EQ(f["process_id"], state["pid"]);
    EXPECT_EQ(f["actions"].back(), "click");
    const int wx = f["rect"]["x"];
    const int wy = f["rect"]["y"];
    // The frame holds the program's own window.
    EXPECT_GE(state["origin"][0].get<int>(), wx);
    EXPECT_GE(state["origin"][1].get<int>(), wy);
    EXPECT_EQ(log_->last().action, "Elementdaten lesen");
    EXPECT_EQ(log_->last().source, "Pelvantor Testfenster");
    EXPECT_EQ(log_->last().element, "");

    for (const WidgetQuery& query : queries) {
      SCOPED_TRACE(query.widget);
      Json search = gtk4 ? query.gtk4 : query.gtk3;
      search.update({{"version", 1}, {"cmd", "find_elements"}, {"window", window}});
      const Json found = run(search);
      ASSERT_TRUE(found.value("ok", false)) << found.dump();
      ASSERT_FALSE(found["result"]["elements"].empty()) << found.dump();
      const std::string id = found["result"]["elements"][0]["id"];
      const Json answer = run({{"version", 1}, {"cmd", "element_info"}, {"element", id}});
      ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
      const Json& info = answer["result"];
      EXPECT_EQ(info["id"], id);
      EXPECT_EQ(info["window"], window);
      EXPECT_EQ(info["process_id"], state["pid"]);
      EXPECT_EQ(info["actions"].back(), "click");
      EXPECT_FALSE(info.contains("framework"));
      // The password never leaves the program, whether the toolkit says it is one or not.
      EXPECT_EQ(answer.dump().find("geheim"), std::string::npos);
      EXPECT_EQ(log_->last().action, "Elementdaten lesen");
      EXPECT_EQ(log_->last().source, "Pelvantor Testfenster");

      ASSERT_TRUE(info.contains("rect")) << info.dump();
      const int x = wx + info["rect"]["x"].get<int>();
      const int y = wy + info["rect"]["y"].get<int>();
      const int width = info["rect"]["width"];
      const int height = info["rect"]["height"];
      const Json& widget = state["rects"][query.widget];
      const int cx = x + width / 2;
      const int cy = y + height / 2;
      EXPECT_TRUE(cx >= widget[0].get<int>() && cx < widget[0].get<int>() + widget[2].get<int>() &&
                  cy >= widget[1].get<int>() && cy < widget[1].get<int>() + widget[3].get<int>())
          << "centre " << cx << "," << cy << " of " << info["rect"].dump() << " misses "
          << widget.dump();
      if (!gtk4) {
        EXPECT_EQ(Json({x, y, width, height}), widget);
      }

      const std::string& w = query.widget;
      if (w == "button" || w == "unnamed") {
        EXPECT_TRUE(has(info["actions"], "invoke"));
      }
      if (w == "entry") {
        EXPECT_EQ(info["value"], state["entry"]);
        EXPECT_EQ(info["read_only"], false);
        EXPECT_TRUE(has(info["actions"], "set_value"));
      }
      if (w == "password") {
        EXPECT_EQ(info["password"], true);
        EXPECT_FALSE(info.contains("value"));
        EXPECT_EQ(info["read_only"], false);
      }
      if (w == "check") {
        EXPECT_EQ(info["toggle_state"], "indeterminate");
      }
      if (w == "radio_b") {
        EXPECT_EQ(info["toggle_state"], state["radio_b"] == true ? "on" : "off");
      }
      if (w == "scale") {
        EXPECT_EQ(info["range"],
                  Json({{"value", state["scale"]}, {"minimum", 0.0}, {"maximum", 2000.0}}));
        EXPECT_EQ(info["value"], "0");
        EXPECT_TRUE(has(info["actions"], "set_value"));
      }
      if (w == "expander") {
        EXPECT_EQ(info["expand_state"], state["expanded"] == true ? "expanded" : "collapsed");
        EXPECT_TRUE(has(info["actions"], "expand"));
        EXPECT_TRUE(has(info["actions"], "collapse"));
      }
      if (w == "combo") {
        EXPECT_EQ(info["control_type"], "ComboBox");
      }
      if (w == "list") {
        EXPECT_EQ(info["control_type"], "List");
      }
      if (w == "menubar") {
        EXPECT_EQ(info["control_type"], "MenuBar");
      }
    }
  }
}

TEST_F(ExecutorGtkTest, ElementInfoOfAGoneWindowOrAnUnknownIdFailsAndIsLogged) {
  const std::string gone = "w" + std::to_string(0x7ffffffULL);
  Json stale = run({{"version", 1}, {"cmd", "element_info"}, {"element", gone}});
  EXPECT_FALSE(stale.value("ok", true)) << stale.dump();
  EXPECT_EQ(stale["code"], "stale");
  EXPECT_EQ(log_->last().error, stale["error"].get<std::string>());
  EXPECT_EQ(log_->last().action, "Elementdaten lesen");
  Json never = run({{"version", 1}, {"cmd", "element_info"}, {"element", "e999999"}});
  EXPECT_EQ(never["code"], "invalid");
  EXPECT_EQ(log_->last().source, "Fenster ohne Titel");
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

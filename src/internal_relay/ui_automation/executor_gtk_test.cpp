// ctest-label: integration
// The executor's tree and search commands through the road and its worker, against the real
// stack and the GTK3 program of ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/gtk3_stack_test_support.h"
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
    stack_ = new testing::GtkStack;
    const std::string failed = stack_->start();
    ASSERT_EQ(failed, "");
    ASSERT_EQ(stack_->start_app("gtk3_csd", kGtk3TestApp, {"--csd"}), "");
    ASSERT_EQ(stack_->start_app("gtk4", kGtk4TestApp), "");
    ASSERT_EQ(stack_->start_app("gtk4_csd", kGtk4TestApp, {"--csd"}), "");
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

  static testing::GtkStack* stack_;
  static test_support::ScopedEnv* env_;
  static AutomationRoad* road_;
  std::string window_;
  std::shared_ptr<RecordingSender> queue_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  server::interfaces::AutomationContext context_;
  std::uint64_t next_id_ = 0;
};
testing::GtkStack* ExecutorGtkTest::stack_ = nullptr;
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
    ASSERT_TRUE(testing::eventually_true([&] {
      state = stack_->app_state(program.name);
      return state.is_object() && state.contains("rects") && state["rects"].size() == 12;
    }));
    const std::string window = "w" + std::to_string(state["xid"].get<std::uint64_t>());
    Json frame;
    ASSERT_TRUE(testing::eventually_true([&] {
      frame = run({{"version", 1}, {"cmd", "element_info"}, {"element", window}});
      return frame.value("ok", false);
    })) << frame.dump();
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
      if (w == "password" && !gtk4) {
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

// ctest-label: integration
// The accessibility layer against the real stack: Xvfb, openbox, a private session bus, the
// AT-SPI bus launcher and a GTK3 program of ours that reports its own state.

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/base/process.h"
#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/atspi_call.h"
#include "src/internal_relay/ui_automation/atspi_element.h"
#include "src/internal_relay/ui_automation/gtk3_stack_test_support.h"
#include "src/internal_relay/ui_automation/gtk3_test_app_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using test_support::wait_until;

// Drives one running program through the whole suite and checks the accessibility layer against
// what that program reports of itself through app_state(). The stack is shared, while each test
// gets its own bus connection, caches and element registry in state_. What a test changes in the
// program (clicks, slider, selected row) is therefore still there for the next test in the same
// process.
class AtspiGtkTest : public ::testing::Test {
 protected:
  using Stack = testing::Gtk3Stack;

  static void SetUpTestSuite() {
    stack_ = new Stack;
    const std::string failed = stack_->start();
    ASSERT_EQ(failed, "");
  }

  static void TearDownTestSuite() {
    // Cleared after the delete so that SetUp's null check holds again, and a repeated run of the
    // suite starts from a new stack.
    delete stack_;
    stack_ = nullptr;
  }

  static Json app_state() { return stack_->app_state(); }

  // The order matters: the window id comes from the program's report, the lookups answer for that
  // id, and atspi_window_root needs both the bus and the lookups. The lookups are filled from the
  // program's own report instead of the X11 helpers.
  void SetUp() override {
    ASSERT_NE(stack_, nullptr);
    ASSERT_TRUE(wait_until(
        [this] {
          // Each poll overwrites state_json_, so after the wait it holds the first report that
          // carried an "xid"; the lines below take xid and pid from that same report.
          state_json_ = app_state();
          return state_json_.is_object() && state_json_.contains("xid");
        },
        1min, 100ms));
    window_ = state_json_["xid"].get<std::uint64_t>();
    auto bus = AtspiBus::connect(stack_->a11y_address);
    ASSERT_TRUE(bus) << bus.error().message();
    state_.ctx.bus = std::move(*bus);
    const auto pid = state_json_["pid"].get<std::uint32_t>();
    state_.ctx.windows.exists = [this](std::uint64_t w) { return w == window_; };
    state_.ctx.windows.rect = [this](std::uint64_t w) -> std::optional<ElementRect> {
      if (w != window_) return std::nullopt;
      // The position is read anew on each call, so a window that has moved is followed; the size
      // is fixed at 500 by 700. As windows.origin stays unset, this corner is also the point from
      // which window-relative extents count.
      const Json now = app_state();
      return ElementRect{now["origin"][0].get<int>(), now["origin"][1].get<int>(), 500, 700};
    };
    state_.ctx.windows.title = [](std::uint64_t) { return std::string("Pelvantor Testfenster"); };
    // The pid is captured by value because the local is gone once SetUp returns, while the lookup
    // lives on in state_.
    state_.ctx.windows.pid = [pid](std::uint64_t) { return std::optional<std::uint32_t>(pid); };
    // The program registers itself on the bus a moment after it shows its window.
    std::optional<AtspiResult<AccessibleElement>> root;
    ASSERT_TRUE(wait_until(
        [&] {
          // Each attempt is a command of its own, so time spent by a failed one is not charged to
          // the next.
          state_.ctx.bus.begin_command();
          root = atspi_window_root(state_.ctx, window_);
          return root->has_value();
        },
        1min, 100ms))
        << (root ? root->error().text : "");
    // Two layers are unwrapped: the optional, empty until the first attempt, and the result inside
    // it, which the wait above has shown to hold an element.
    root_ = **root;
  }

  // The first element of the window matching the filter, registered on connection 1.
  std::pair<AccessibleElement, std::uint64_t> find(ElementFilter filter) {
    state_.ctx.bus.begin_command();
    auto found = atspi_find_first(state_.ctx, filter, root_);
    EXPECT_TRUE(found && *found) << filter.name.value_or("") << filter.class_name.value_or("");
    // A miss is already recorded as a failure; the empty element and id 0 let the test run on
    // instead of reading a result that is not there.
    if (!found || !*found) return {};
    // The registry answers with a letter and a number, e.g. "e12"; dropping the first character
    // leaves 12, the form act() and resolve_element take.
    const std::string id = state_.registries.registry_register(1, **found, window_);
    return {**found, std::stoull(id.substr(1))};
  }

  // Runs one action to its end and returns its answer. The hooks write into the local `answer` by
  // reference, so the reply has to arrive before atspi_element_action returns; if none does, the
  // expectation fails and the "none" failure is returned in its place.
  std::expected<Json, AutomationFailure> act(std::uint64_t id, ElementActionKind kind,
                                             std::optional<std::string> value = std::nullopt) {
    std::optional<std::expected<Json, AutomationFailure>> answer;
    ElementActionHooks hooks;
    hooks.log_action = [](std::int32_t, const std::string&, const std::string&, std::string_view) {
      return std::uint64_t{1};
    };
    hooks.complete = [](std::uint64_t, const std::optional<std::string>&) {};
    hooks.reply = [&](const std::expected<Json, AutomationFailure>& r) { answer = r; };
    // No pointer is moved here: the request is kept in click_ for the test to inspect. The answer
    // is set as well, because a click handed over to the gesture counts as answered for act().
    hooks.start_click = [&](const ClickRequest& click) {
      click_ = click;
      answer = Json{{"click", true}};
      return true;
    };
    state_.ctx.bus.begin_command();
    atspi_element_action(state_, hooks, 1, id, kind, value);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::unexpected(AutomationFailure{"none", "no answer"}));
  }

  // Polls, because the program may show a change only some time after the action was answered. A
  // report that is not an object is skipped before `test` indexes into it; after a minute without
  // a match the result is false.
  static bool app_shows(const std::function<bool(const Json&)>& test) {
    return wait_until(
        [&] {
          const Json now = app_state();
          return now.is_object() && test(now);
        },
        1min, 100ms);
  }

  static Stack* stack_;
  Json state_json_;
  std::uint64_t window_ = 0;
  AtspiState state_;
  // Read once in SetUp and not refreshed; searches and walks start from it.
  AccessibleElement root_;
  // The last request passed to start_click; empty until an action asks for a click.
  std::optional<ClickRequest> click_;
};

AtspiGtkTest::Stack* AtspiGtkTest::stack_ = nullptr;

TEST_F(AtspiGtkTest, TreeStatesExtentsAndActionsRead) {
  EXPECT_EQ(root_.toolkit, "gtk");
  EXPECT_EQ(root_.props.name, "Pelvantor Testfenster");
  EXPECT_EQ(control_type_text(root_.props.control_type_id), "Window");

  // Screen coordinates as the program sees them, each in the order x, y, width, height, and so
  // directly comparable with ElementProps::rect.
  const Json rects = app_state()["rects"];
  const auto [button, button_id] = find({.name = "drücken"});
  EXPECT_EQ(control_type_text(button.props.control_type_id), "Button");
  EXPECT_EQ(button.props.class_name, "push button");
  EXPECT_TRUE(button.props.enabled);
  EXPECT_FALSE(button.props.offscreen);
  ASSERT_TRUE(button.props.rect_present);
  EXPECT_EQ(button.props.rect, (ElementRect{rects["button"][0], rects["button"][1],
                                            rects["button"][2], rects["button"][3]}));
  const auto actions = atspi_action_names(state_.ctx, button);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front().name, "click");
  state_.ctx.bus.begin_command();
  // element_children leaves out what it cannot read, so equal numbers also say that no child was
  // dropped.
  EXPECT_EQ(atspi_child_count(state_.ctx, button),
            element_children(state_.ctx, button).value().size());

  const auto [password, password_id] = find({.name = "kennwort"});
  EXPECT_TRUE(password.props.password);
  EXPECT_EQ(control_type_text(password.props.control_type_id), "Edit");
  // The refusal is an error and not an empty text, so a caller can tell a password field from an
  // empty entry.
  EXPECT_EQ(element_property_value(state_.ctx, password, "value").error(),
            AtspiError::invalid("Werte von Kennwortfeldern werden nie übertragen."));

  const auto [check, check_id] = find({.name = "gemischt"});
  EXPECT_EQ(control_type_text(check.props.control_type_id), "CheckBox");
  // A result equals a plain value only when it holds one, so a failed read fails this expectation
  // without being unwrapped first.
  EXPECT_EQ(element_property_value(state_.ctx, check, "toggle_state"), "indeterminate");
  EXPECT_EQ(element_property_value(state_.ctx, button, "expand_state").error(),
            AtspiError::invalid("Das Element lässt sich nicht aufklappen."));
  const auto [scale, scale_id] = find({.name = "regler"});
  EXPECT_EQ(control_type_text(scale.props.control_type_id), "Slider");
  // Holds only while the slider is untouched: the action test below leaves it at 1000, so against
  // the same program this test has to run first.
  EXPECT_EQ(element_property_value(state_.ctx, scale, "value"), "0");
  const auto [expander, expander_id] = find({.name = "mehr"});
  EXPECT_EQ(element_property_value(state_.ctx, expander, "expand_state"), "collapsed");

  // Unnamed list rows are labelled by their text descendants; GTK3 shows no children of a
  // button, so an unnamed button there has no label.
  const auto [list, list_id] = find({.name = "liste"});
  EXPECT_EQ(control_type_text(list.props.control_type_id), "List");
  auto rows = element_children(state_.ctx, list);
  ASSERT_TRUE(rows);
  EXPECT_EQ(atspi_child_count(state_.ctx, list), rows->size());
  std::vector<std::optional<std::string>> labels;
  for (const auto& row : *rows) labels.push_back(element_derived_label(state_.ctx, row));
  // The fourth row has two text descendants, hence the joined label; the order is that of the rows
  // in the list.
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{"Apfel", "Birne", "Kirsche",
                                                             "Speichern | unter"}));
  // Must stop the test on a mismatch, since back() on an empty list is undefined.
  ASSERT_EQ(rows->size(), 4U);
  const Json json = element_json_with_text(state_.ctx, rows->back(), ElementRect{});
  EXPECT_EQ(json["text"], "Speichern | unter");
  EXPECT_EQ(json["control_type"], "ListItem");
  // An unnamed element has no "name" key at all; its derived label appears under "text" only.
  EXPECT_FALSE(json.contains("name"));
  // The class name alone selects the first push button in breadth-first order, and that one does
  // have a name, whatever the variable is called.
  const auto [unnamed, unnamed_id] = find({.class_name = "push button"});
  (void)unnamed_id;
  EXPECT_EQ(unnamed.props.name, "Drücken");
}

// Each step acts through the accessibility layer and then waits for the program's own report to
// agree. Counts are compared as absolute numbers (clicks 1, then 2), so an earlier click in the
// same program would break the test.
TEST_F(AtspiGtkTest, EveryElementActionShowsInTheProgramsState) {
  const auto [button, button_id] = find({.name = "drücken"});
  auto invoked = act(button_id, ElementActionKind::kInvoke);
  ASSERT_TRUE(invoked) << invoked.error().message;
  // The whole answer is compared as text. nlohmann::json sorts its keys, so the order is fixed: id
  // 3 gives {"action":"invoke","done":true,"element":"e3"}.
  EXPECT_EQ(invoked->dump(), "{\"action\":\"invoke\",\"done\":true,\"element\":\"e" +
                                 std::to_string(button_id) + "\"}");
  EXPECT_TRUE(app_shows([](const Json& s) { return s["clicks"] == 1; }));
  // For a button the default action is a press too, so the count goes from 1 to 2 under the same
  // id.
  ASSERT_TRUE(act(button_id, ElementActionKind::kDefaultAction));
  EXPECT_TRUE(app_shows([](const Json& s) { return s["clicks"] == 2; }));
  EXPECT_TRUE(act(button_id, ElementActionKind::kScrollIntoView));

  const auto [entry, entry_id] = find({.name = "eingabe"});
  ASSERT_TRUE(act(entry_id, ElementActionKind::kSetValue, "Hallo Welt"));
  EXPECT_TRUE(app_shows([](const Json& s) { return s["entry"] == "Hallo Welt"; }));
  EXPECT_EQ(element_property_value(state_.ctx, entry, "value"), "Hallo Welt");
  ASSERT_TRUE(act(entry_id, ElementActionKind::kFocus));
  EXPECT_TRUE(app_shows([](const Json& s) { return s["focus"] == "entry"; }));

  const auto [scale, scale_id] = find({.name = "regler"});
  // An exponent is accepted on input but not produced on output: "1e3" sets 1000 and reads back as
  // "1000".
  ASSERT_TRUE(act(scale_id, ElementActionKind::kSetValue, "1e3"));
  EXPECT_TRUE(app_shows([](const Json& s) { return s["scale"] == 1000.0; }));
  EXPECT_EQ(element_property_value(state_.ctx, scale, "value"), "1000");
  // The leading blank alone makes " 5" no number; the check that follows shows that the refused
  // value left the slider at 1000.
  EXPECT_EQ(act(scale_id, ElementActionKind::kSetValue, " 5").error(),
            (AutomationFailure{"invalid", "Das Element erwartet eine Zahl."}));
  EXPECT_EQ(app_state()["scale"], 1000.0);

  const auto [check, check_id] = find({.name = "gemischt"});
  auto toggled = act(check_id, ElementActionKind::kToggle);
  ASSERT_TRUE(toggled) << toggled.error().message;
  // Waiting for the mixed mark to go comes first; only then does "check" in the next report say
  // where the toggle ended.
  EXPECT_TRUE(app_shows([](const Json& s) { return s["check_mixed"] == false; }));
  const Json after_check = app_state();
  // Whether a mixed box turns on or off is left to the program; the answer only has to agree with
  // it.
  EXPECT_EQ((*toggled)["toggle_state"], after_check["check"] == true ? "on" : "off");
  const auto [toggle, toggle_id] = find({.name = "umschalter"});
  auto on = act(toggle_id, ElementActionKind::kToggle);
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["toggle_state"], "on");
  EXPECT_TRUE(app_shows([](const Json& s) { return s["toggle"] == true; }));

  const auto [expander, expander_id] = find({.name = "mehr"});
  ASSERT_TRUE(act(expander_id, ElementActionKind::kExpand));
  // The expander has to be open before it is told to collapse, otherwise the second step would
  // prove nothing.
  EXPECT_TRUE(app_shows([](const Json& s) { return s["expanded"] == true; }));
  ASSERT_TRUE(act(expander_id, ElementActionKind::kCollapse));
  EXPECT_TRUE(app_shows([](const Json& s) { return s["expanded"] == false; }));
  EXPECT_EQ(act(button_id, ElementActionKind::kExpand).error().message,
            "Das Element unterstützt die Aktion „expand“ nicht. win_element_info nennt die "
            "möglichen Aktionen, „click“ ist die Rückfallebene.");

  // A list row: selected through its list's Selection.
  const auto [list, list_id] = find({.name = "liste"});
  auto rows = element_children(state_.ctx, list);
  ASSERT_TRUE(rows && rows->size() == 4U);
  // Rows from element_children carry no id yet, so this one is registered by hand. Index 1 is the
  // second row, "Birne", and the program reports the same index as its selection.
  const std::string row_text = state_.registries.registry_register(1, (*rows)[1], window_);
  const std::uint64_t row_id = std::stoull(row_text.substr(1));
  auto selected = act(row_id, ElementActionKind::kSelect);
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ((*selected)["selected"], true);
  EXPECT_TRUE(app_shows([](const Json& s) { return s["list"] == 1; }));
  // A radio button's box offers no Selection: its own action is the fall-back.
  const auto [radio, radio_id] = find({.name = "radio b"});
  ASSERT_TRUE(act(radio_id, ElementActionKind::kSelect));
  EXPECT_TRUE(app_shows([](const Json& s) { return s["radio_b"] == true; }));
  // A menu item is selected by its action.
  const auto [item, item_id] = find({.name = "hilfe"});
  EXPECT_EQ(control_type_text(item.props.control_type_id), "MenuItem");
  ASSERT_TRUE(act(item_id, ElementActionKind::kSelect));
  EXPECT_TRUE(app_shows([](const Json& s) { return s["menu"] == 1; }));

  // click is handed to the gesture with the button's centre relative to the window.
  ASSERT_TRUE(act(button_id, ElementActionKind::kClick));
  ASSERT_TRUE(click_);
  const Json now = app_state();
  const auto& r = now["rects"]["button"];
  // Centre minus window corner, with halves rounded down: a button at x 110, 61 wide, in a window
  // at x 100 gives 110 + 30 - 100 = 40.
  EXPECT_EQ(click_->x, r[0].get<int>() + r[2].get<int>() / 2 - now["origin"][0].get<int>());
  EXPECT_EQ(click_->y, r[1].get<int>() + r[3].get<int>() / 2 - now["origin"][1].get<int>());
  EXPECT_EQ(click_->handle, button_id);
}

// libatspi reads the same window on its own connection: the same objects, in the same order,
// with the same roles, names and screen rectangles.
TEST_F(AtspiGtkTest, TheWalkMatchesLibatspisReading) {
  // Has to be set before atspi_init, so that libatspi connects to the private bus of this stack.
  setenv("AT_SPI_BUS_ADDRESS", stack_->a11y_address.c_str(), 1);
  // libatspi keeps its first bus for the life of the process (a repeated run of the suite has
  // a new stack).
  if (atspi_init() != 0) GTEST_SKIP() << "libatspi already holds an earlier stack's bus";
  // What both readings are reduced to, so that entry i of one can be held against entry i of the
  // other.
  struct Seen {
    std::string role;
    std::string name;
    ElementRect rect;
    bool operator==(const Seen&) const = default;
  };
  const auto pid = app_state()["pid"].get<int>();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* frame = nullptr;
  // The desktop's children are applications; the one with the program's pid is taken, and its
  // first child is used as the window's frame.
  for (gint i = 0; i < atspi_accessible_get_child_count(desktop, nullptr) && !frame; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app != nullptr &&
        atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
      frame = atspi_accessible_get_child_at_index(app, 0, nullptr);
    }
    // The frame holds its own reference, so the application can be released here.
    if (app != nullptr) g_object_unref(app);
  }
  g_object_unref(desktop);
  ASSERT_NE(frame, nullptr);
  std::vector<Seen> theirs;
  std::vector<AtspiAccessible*> queue = {frame};
  // Walks by index because push_back may move the vector's storage. The queue keeps one reference
  // per object until the loop after the walk releases them.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    AtspiAccessible* a = queue[i];
    gchar* role = atspi_accessible_get_role_name(a, nullptr);
    gchar* name = atspi_accessible_get_name(a, nullptr);
    AtspiComponent* component = atspi_accessible_get_component_iface(a);
    ElementRect rect;
    if (component != nullptr) {
      AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
      if (r != nullptr) rect = {r->x, r->y, r->width, r->height};
      g_free(r);
      g_object_unref(component);
    }
    theirs.push_back({role ? role : "", name ? name : "", rect});
    g_free(role);
    g_free(name);
    // Children go to the end of the queue, which makes the walk breadth-first, the same order as
    // the second walk below.
    for (gint k = 0; k < atspi_accessible_get_child_count(a, nullptr); ++k) {
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, k, nullptr))
        queue.push_back(c);
    }
  }
  for (AtspiAccessible* a : queue) g_object_unref(a);

  std::vector<Seen> ours;
  std::vector<bool> present;
  state_.ctx.bus.begin_command();
  std::vector<AccessibleElement> walk = {root_};
  for (std::size_t i = 0; i < walk.size(); ++i) {
    ours.push_back({walk[i].props.class_name, walk[i].props.name, walk[i].props.rect});
    present.push_back(walk[i].props.rect_present);
    // A failed listing counts as no children, which then shows up as a difference in size. The
    // children arrive in a vector of their own, so `walk` may grow inside the loop.
    for (auto& c : element_children(state_.ctx, walk[i]).value_or(std::vector<AccessibleElement>{}))
      walk.push_back(std::move(c));
  }
  // Keeps two equally short walks from passing as agreement.
  ASSERT_GT(ours.size(), 20U);
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].role, theirs[i].role) << i;
    // Unnamed texts take their text as name here; libatspi leaves them unnamed.
    if (!theirs[i].name.empty()) {
      EXPECT_EQ(ours[i].name, theirs[i].name) << i;
    }
    // Extents that say "nowhere" (hidden widgets: x and y at the smallest number) are no
    // rectangle here.
    const auto& r = theirs[i].rect;
    // The same conditions as in read_extents_reply: x = -1 alone is still a position, only the
    // pair (-1, -1) is none.
    const bool nowhere = r.x == INT32_MIN || r.y == INT32_MIN || r.width < 0 || r.height < 0 ||
                         (r.x == -1 && r.y == -1);
    EXPECT_EQ(present[i], !nowhere) << i << " " << ours[i].name;
    if (present[i]) {
      EXPECT_EQ(ours[i].rect, r) << i << " " << ours[i].name;
    }
  }
}

// SIGSTOP leaves the program on the bus but silent, so calls wait for an answer instead of failing
// at once. The time is not measured: the test checks that both calls fail and that the program is
// listed as unresponsive.
TEST_F(AtspiGtkTest, AStoppedProgramCostsOneTimeOutPerCommand) {
  const auto [button, button_id] = find({.name = "drücken"});
  ASSERT_EQ(kill(stack_->app.pid(), SIGSTOP), 0);
  state_.ctx.bus.begin_command();
  auto first = resolve_element(state_, 1, button_id);
  auto children = element_children(state_.ctx, root_);
  // The program is continued before the results are judged, so a failing assertion cannot leave it
  // stopped for later tests or the teardown.
  ASSERT_EQ(kill(stack_->app.pid(), SIGCONT), 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(
      first.error(),
      (AutomationFailure{"failed", "AT-SPI2 meldet einen Fehler: Das Programm antwortet nicht."}));
  ASSERT_FALSE(children);
  EXPECT_EQ(children.error(), AtspiError::other(kNoAnswerText));
  EXPECT_TRUE(state_.ctx.bus.unresponsive().contains(button.bus_name));
  // The id stays: the program may answer again.
  state_.ctx.bus.begin_command();
  EXPECT_TRUE(wait_until(
      [&] {
        // A new command per attempt, since the earlier one had already listed the program as
        // unresponsive.
        state_.ctx.bus.begin_command();
        return resolve_element(state_, 1, button_id).has_value();
      },
      1min, 100ms));
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

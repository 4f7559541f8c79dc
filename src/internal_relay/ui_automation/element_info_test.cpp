#include "src/internal_relay/ui_automation/element_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "src/internal_relay/ui_automation/answers.h"
#include "src/internal_relay/ui_automation/fake_atspi_app.h"
#include "src/internal_relay/ui_automation/fake_atspi_app_fixture.h"
#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using Json = nlohmann::json;

constexpr char kText[] = "org.a11y.atspi.Text";
constexpr char kEditable[] = "org.a11y.atspi.EditableText";
constexpr char kValue[] = "org.a11y.atspi.Value";
constexpr char kComponent[] = "org.a11y.atspi.Component";

// The state words of `states`; a state of 32 or above makes a second word.
std::vector<std::uint32_t> words(std::initializer_list<unsigned> states) {
  std::vector<std::uint32_t> out(1, 0);
  for (unsigned s : states) {
    if (s / 32 >= out.size()) out.resize(s / 32 + 1, 0);
    out[s / 32] |= 1U << (s % 32);
  }
  return out;
}

// A scripted program whose window "Einstellungen" shows one frame; ids on connection 2.
class ElementInfoTest : public testing::FakeAtspiAppTest {
 protected:
  void SetUp() override {
    FakeAtspiAppTest::SetUp();
    title_ = "Einstellungen";
    app_->set_gtk_application({"/frame"});
    FakeObject frame;
    frame.role = "frame";
    frame.name = "Einstellungen";
    frame.localized_role = "Rahmen";
    frame.extents = {100, 50, 400, 300};
    frame.states = words({kStateEnabled, kStateShowing});
    frame.interfaces = {kComponent};
    app_->set_object("/frame", frame);
  }

  // element_info of the object at `path`, registered on connection 2.
  JobResult info_of(const std::string& path, FakeObject object) {
    app_->set_object(path, std::move(object));
    const std::string id = state_.registries.registry_register(2, element(path), window_);
    state_.ctx.bus.begin_command();
    return element_info(state_, 2, {AutomationTarget::Kind::kElement, std::stoull(id.substr(1))});
  }
};

TEST_F(ElementInfoTest, EveryActionInItsOrderWithTheStatesThatOfferThem) {
  FakeObject check;
  check.role = "check box";
  check.name = "Gemischt";
  check.localized_role = "Ankreuzfeld";
  check.extents = {110, 70, 80, 20};
  check.states = words({kStateEnabled, kStateShowing, kStateChecked, kStateIndeterminate,
                        kStateEditable, kStateSelectable, kStateSelected, kStateExpandable});
  check.interfaces = {kComponent, kText, kEditable, kValue};
  check.text = "Inhalt";
  check.values = {{"CurrentValue", 1.5}, {"MinimumValue", 0}, {"MaximumValue", 2}};
  check.actions = {"Click", "extra"};
  auto info = info_of("/check", check);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(compact_json(*info),
            R"({"actions":["set_value","invoke","toggle","select","expand","collapse",)"
            R"("scroll_into_view","focus","default_action","click"],"class_name":"check box",)"
            R"("control_type":"CheckBox","default_action":"Click","expand_state":"collapsed",)"
            R"("id":"e1","localized_control_type":"Ankreuzfeld","name":"Gemischt",)"
            R"("process_id":)" +
                std::to_string(getpid()) +
                R"(,"range":{"maximum":2.0,"minimum":0.0,"value":1.5},"read_only":false,)"
                R"("rect":{"height":20,"width":80,"x":10,"y":20},"selected":true,)"
                R"("toggle_state":"indeterminate","value":"Inhalt","window":"w4194311"})");

  // Checked without the second state word: "on"; expanded; no selectable state: no key.
  check.states = words({kStateChecked, kStateExpandable, kStateExpanded});
  check.interfaces = {};
  check.actions = {"toggle", "click"};
  info = info_of("/check", check);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["toggle_state"], "on");
  EXPECT_EQ((*info)["expand_state"], "expanded");
  EXPECT_FALSE(info->contains("selected"));
  EXPECT_FALSE(info->contains("value"));
  EXPECT_FALSE(info->contains("range"));
  EXPECT_EQ((*info)["default_action"], "toggle");
  EXPECT_EQ((*info)["actions"],
            Json({"invoke", "toggle", "expand", "collapse", "default_action", "click"}));
}

TEST_F(ElementInfoTest, ValuesOfTextNumbersAndPasswords) {
  FakeObject password;
  password.role = "password text";
  password.text = "geheim";
  password.states = words({kStateEditable, kStateEnabled});
  password.interfaces = {kText, kEditable};
  app_->clear_calls();
  auto secret = info_of("/password", password);
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_FALSE(secret->contains("value"));
  EXPECT_EQ((*secret)["read_only"], false);
  EXPECT_EQ((*secret)["password"], true);
  EXPECT_EQ((*secret)["actions"], Json({"set_value", "click"}));
  EXPECT_EQ(calls_of("GetText"), 0U);
  EXPECT_EQ(compact_json(*secret).find("geheim"), std::string::npos);

  // GTK4 names its password entry "text box"; the role number tells it apart from a plain one.
  for (const std::string role : {"text box", "entry", "text"}) {
    SCOPED_TRACE(role);
    password.role = role;
    password.role_number = 40;
    app_->clear_calls();
    secret = info_of("/password", password);
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ((*secret)["password"], true);
    EXPECT_FALSE(secret->contains("value"));
    EXPECT_EQ((*secret)["control_type"], "Edit");
    EXPECT_EQ(calls_of("GetText"), 0U);
    EXPECT_EQ(compact_json(*secret).find("geheim"), std::string::npos);
  }
  // The same role name with the number of a plain entry (79, ENTRY) is read as before.
  password.role = "text box";
  password.role_number = 79;
  auto plain = info_of("/password", password);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->contains("password"));
  EXPECT_EQ((*plain)["value"], "geheim");

  // A text the program will not hand out is empty; without the editable state it is read-only.
  FakeObject label;
  label.role = "label";
  label.name = "Titel";
  label.interfaces = {kText, kEditable};
  label.misbehaviour["GetText"] = FakeMisbehaviour::error("org.freedesktop.DBus.Error.Failed");
  auto text = info_of("/label", label);
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["value"], "");
  EXPECT_EQ((*text)["read_only"], true);

  struct Case {
    std::map<std::string, double> values;
    std::string value;
    std::string range;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {{{"CurrentValue", 50}, {"MinimumValue", 0}, {"MaximumValue", 2000}},
       "50",
       R"({"maximum":2000.0,"minimum":0.0,"value":50.0})"},
      {{{"CurrentValue", 0.25}, {"MaximumValue", inf}},
       "0.25",
       R"({"maximum":null,"minimum":0.0,"value":0.25})"},
      {{{"MinimumValue", std::nan("")}}, "0", R"({"maximum":0.0,"minimum":null,"value":0.0})"},
  };
  for (const Case& c : cases) {
    FakeObject slider;
    slider.role = "slider";
    slider.states = words({kStateEnabled});
    slider.interfaces = {kValue};
    slider.values = c.values;
    auto info = info_of("/slider", slider);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["value"], c.value);
    EXPECT_EQ(compact_json((*info)["range"]), c.range);
    EXPECT_EQ((*info)["actions"], Json({"set_value", "click"}));
  }
}

TEST_F(ElementInfoTest, OneActionOfAnyNameInvokesAndNoStatesMeanNoStateKeys) {
  FakeObject odd;
  odd.role = "push button";
  odd.actions = {"Ausführen"};
  auto info = info_of("/odd", odd);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["actions"], Json({"invoke", "default_action", "click"}));
  EXPECT_EQ((*info)["default_action"], "Ausführen");
  // A localized role name that is empty leaves the key out.
  EXPECT_FALSE(info->contains("localized_control_type"));

  // No state set: nothing about selection or expansion, whatever else the element offers.
  FakeObject bare;
  bare.role = "toggle button";
  bare.interfaces = {kComponent};
  bare.actions = {"press", "other"};
  auto empty = info_of("/bare", bare);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->contains("selected"));
  EXPECT_FALSE(empty->contains("expand_state"));
  EXPECT_EQ((*empty)["toggle_state"], "off");
  EXPECT_EQ((*empty)["actions"],
            Json({"invoke", "toggle", "scroll_into_view", "focus", "default_action", "click"}));

  // Failed interface and action reads leave only the pointer click.
  bare.misbehaviour["GetInterfaces"] = FakeMisbehaviour::error("org.freedesktop.DBus.Error.Failed");
  bare.misbehaviour["NActions"] = FakeMisbehaviour::error("org.freedesktop.DBus.Error.Failed");
  bare.misbehaviour["GetLocalizedRoleName"] = FakeMisbehaviour::reply("(7,)");
  auto unread = info_of("/bare", bare);
  ASSERT_TRUE(unread);
  EXPECT_EQ((*unread)["actions"], Json({"click"}));
  EXPECT_FALSE(unread->contains("default_action"));
  EXPECT_FALSE(unread->contains("localized_control_type"));
}

TEST_F(ElementInfoTest, AWindowIsItsFrameWithTitleRectangleAndFramework) {
  state_.ctx.bus.begin_command();
  auto info = element_info(state_, 2, {AutomationTarget::Kind::kWindow, window_});
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["id"], "w4194311");
  EXPECT_EQ((*info)["window"], "w4194311");
  EXPECT_EQ((*info)["title"], "Einstellungen");
  EXPECT_EQ((*info)["rect"], Json({{"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}}));
  EXPECT_EQ((*info)["framework"], "gtk");
  EXPECT_EQ((*info)["control_type"], "Window");
  EXPECT_EQ((*info)["localized_control_type"], "Rahmen");
  EXPECT_EQ((*info)["actions"], Json({"scroll_into_view", "focus", "click"}));
  // An element is no frame: no framework, title or window rectangle.
  FakeObject plain;
  plain.extents = {100, 50, 400, 300};
  auto element = info_of("/plain", plain);
  ASSERT_TRUE(element);
  EXPECT_FALSE(element->contains("framework"));
  EXPECT_FALSE(element->contains("title"));
  EXPECT_EQ((*element)["rect"], Json({{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}));
}

TEST_F(ElementInfoTest, FailuresOfTheTargetTheWindowAndTheStateRead) {
  state_.ctx.bus.begin_command();
  EXPECT_EQ(element_info(state_, 2, {AutomationTarget::Kind::kElement, 77}).error().code,
            "invalid");
  FakeObject vanishing;
  vanishing.misbehaviour["GetRoleName"] =
      FakeMisbehaviour::error("org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_EQ(info_of("/vanishing", vanishing).error(),
            (AutomationFailure{"stale", stale_element_text(1)}));

  FakeObject denied;
  denied.misbehaviour["GetState"] =
      FakeMisbehaviour::error("org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(info_of("/denied", denied).error().code, "denied");

  // The program stops answering at the state read: the refresh before it does without states
  // and the state read itself fails at once.
  FakeObject hanging;
  hanging.misbehaviour["GetState"] = FakeMisbehaviour::no_reply();
  EXPECT_EQ(
      info_of("/hanging", hanging).error(),
      (AutomationFailure{"failed", "AT-SPI2 meldet einen Fehler: Das Programm antwortet nicht."}));

  const std::uint64_t closed = window_;
  window_ = 1;
  state_.ctx.bus.begin_command();
  EXPECT_EQ(element_info(state_, 2, {AutomationTarget::Kind::kWindow, closed}).error(),
            (AutomationFailure{"stale", window_gone_text(closed)}));
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

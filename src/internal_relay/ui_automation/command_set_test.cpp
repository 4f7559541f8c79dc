#include "src/internal_relay/ui_automation/command_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/internal_relay/ui_automation/request_road.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

// The payload's command as the road reads it, or the text of its "invalid" answer.
struct Outcome : std::expected<AutomationCommand, std::string> {
  using std::expected<AutomationCommand, std::string>::expected;
  std::string error_or(std::string accepted) const { return has_value() ? accepted : error(); }
};

Outcome read(const std::string& payload) {
  auto command = read_checked_command(payload);
  if (!command) {
    EXPECT_EQ(command.error().code, "invalid");
    return std::unexpected(command.error().message);
  }
  return std::move(*command);
}

std::string refusal(const std::string& payload) {
  auto command = read(payload);
  EXPECT_FALSE(command.has_value()) << payload;
  return command ? std::string() : command.error();
}

const std::string kElementIdText(
    "„{}“ ist keine Elementkennung. Verwenden Sie eine Kennung wie „e17“ aus win_get_tree oder "
    "win_find_elements.");
const std::string kWindowIdText(
    "„{}“ ist keine Fensterkennung. Verwenden Sie eine Kennung wie „w1312“ aus "
    "win_list_processes.");

std::string filled(std::string text, const std::string& value) {
  return text.replace(text.find("{}"), 2, value);
}

constexpr std::string_view kDragText =
    "„drag“ braucht „end_x“ und „end_y“ und eine Dauer zwischen 100 und 5.000 Millisekunden.";
constexpr std::string_view kScrollText =
    "Geben Sie für „scroll“ zwischen 1 und 100 Mausradschritte je Richtung an.";
constexpr std::string_view kIncompleteText =
    "Die Wartebedingung ist unvollständig. Siehe die Beschreibung von win_wait_for.";
constexpr std::string_view kTreeRangeText =
    "„depth“ muss zwischen 1 und 10 und „max_elements“ zwischen 1 und 2.000 liegen.";

TEST(AutomationCommandSet, GetTreeTakesItsDefaultsAndChecksRangesBeforeTheTarget) {
  auto command = read(R"({"version":1,"cmd":"get_tree","target":"w42"})");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(std::get<command::GetTree>(*command),
            (command::GetTree{{AutomationTarget::Kind::kWindow, 42}, 3, 200}));
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"get_tree","target":"bad","depth":0})"), kTreeRangeText);
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"get_tree","target":"bad","depth":11})"), kTreeRangeText);
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"get_tree","target":"e1","max_elements":2001})"),
            kTreeRangeText);
}

TEST(AutomationCommandSet, IdentifierForms) {
  struct Case {
    std::string target;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"e0", filled(kElementIdText, "e0")},
      {"e", filled(kElementIdText, "e")},
      {"e12a", filled(kElementIdText, "e12a")},
      {"e+12", filled(kElementIdText, "e+12")},
      {"", filled(kElementIdText, "")},
      {"E5", filled(kElementIdText, "E5")},
      {"e 5", filled(kElementIdText, "e 5")},
      {"e18446744073709551616", filled(kElementIdText, "e18446744073709551616")},
      {"e000000000000000000001", filled(kElementIdText, "e000000000000000000001")},
      {"w-5", filled(kWindowIdText, "w-5")},
      {"w0", filled(kWindowIdText, "w0")},
      {"w9223372036854775808", filled(kWindowIdText, "w9223372036854775808")},
      {"w", filled(kWindowIdText, "w")},
      {"e18446744073709551615", ""},
      {"w9223372036854775807", ""},
      {"w007", ""},
      {"e00000000000000000017", ""},
  };
  for (const Case& c : cases) {
    auto command = read(R"({"version":1,"cmd":"element_info","element":")" + c.target + "\"}");
    if (c.refusal.empty()) {
      EXPECT_TRUE(command.has_value()) << c.target;
    } else {
      EXPECT_EQ(command.error_or(""), c.refusal) << c.target;
    }
  }
  auto w007 = read(R"({"version":1,"cmd":"get_tree","target":"w007"})");
  ASSERT_TRUE(w007.has_value());
  EXPECT_EQ(std::get<command::GetTree>(*w007).target,
            (AutomationTarget{AutomationTarget::Kind::kWindow, 7}));
  // A target may be a window; an element action's element may not.
  auto info = read(R"({"version":1,"cmd":"element_info","element":"w99"})");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(std::get<command::ElementInfo>(*info).target,
            (AutomationTarget{AutomationTarget::Kind::kWindow, 99}));
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"element_action","element":"w99","action":"invoke"})"),
            filled(kElementIdText, "w99"));
}

TEST(AutomationCommandSet, FindElementsCheckOrder) {
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"find_elements","window":"bad","max_results":5000})"),
            "Geben Sie mindestens eines der Felder „name“, „text“, „automation_id“, "
            "„control_type“ oder „class_name“ an.");
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"find_elements","window":"w1","text":""})"),
            "„text“ muss zwischen 1 und 1.024 Zeichen lang sein.");
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"find_elements","window":"w1","name":"a",
                        "max_results":0})"),
            "„max_results“ muss zwischen 1 und 2.000 liegen.");
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"find_elements","window":"x","name":"a"})"),
            filled(kWindowIdText, "x"));
  // The control type comes before the other lengths.
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"find_elements","window":"w1","name":"",
                        "control_type":"Menu Item"})"),
            "Der Steuerelementtyp „Menu Item“ ist unbekannt. Möglich sind zum Beispiel Button, "
            "Edit, CheckBox, ComboBox, ListItem, MenuItem und TabItem.");
  auto menu = read(R"({"version":1,"cmd":"find_elements","window":"w1","control_type":"menuitem",
                       "text":"Öffnen"})");
  ASSERT_TRUE(menu.has_value());
  const auto& find = std::get<command::FindElements>(*menu);
  EXPECT_EQ(find.criteria.control_type, 50011u);
  EXPECT_EQ(find.text, "Öffnen");
  EXPECT_EQ(find.max_results, 50u);
  EXPECT_EQ(control_type_code("BUTTON"), 50000u);
  EXPECT_EQ(control_type_code("appbar"), 50040u);
  EXPECT_EQ(control_type_name(50040), "AppBar");
}

TEST(AutomationCommandSet, TextLengthsCountCharactersNotBytes) {
  std::string umlauts;
  for (int i = 0; i < 1024; ++i) umlauts += "ä";
  EXPECT_TRUE(read(R"({"version":1,"cmd":"list_processes","title":")" + umlauts + "\"}"));
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"list_processes","title":")" + umlauts + "a\"}"),
            "„title“ muss zwischen 1 und 1.024 Zeichen lang sein.");
  // "process" is checked before "title".
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"list_processes","title":"","process":""})"),
            "„process“ muss zwischen 1 und 1.024 Zeichen lang sein.");
}

TEST(AutomationCommandSet, SetValueLimitAndOtherActionsCarryTheValueUnchecked) {
  auto action = [](const std::string& name, const std::string& value) {
    return read(R"({"version":1,"cmd":"element_action","element":"e5","action":")" + name +
                R"(","value":")" + value + "\"}");
  };
  const std::string set_value_text =
      "„set_value“ braucht das Feld „value“ mit höchstens 65.536 Zeichen.";
  EXPECT_TRUE(action("set_value", ""));
  EXPECT_TRUE(action("set_value", std::string(65536, 'x')));
  EXPECT_EQ(action("set_value", std::string(65537, 'x')).error_or(""), set_value_text);
  auto invoke = action("invoke", std::string(70000, 'x'));
  ASSERT_TRUE(invoke.has_value());
  EXPECT_EQ(std::get<command::ElementAction>(*invoke).value->size(), 70000u);
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"element_action","element":"e5","action":"set_value"})"),
            set_value_text);
  // The action name before the element.
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"element_action","element":"x","action":"Click"})"),
            "Die Aktion „Click“ ist unbekannt.");
  EXPECT_EQ(refusal(R"({"version":1,"cmd":"window_action","window":"x","action":"shade"})"),
            "Die Fensteraktion „shade“ ist unbekannt.");
}

TEST(AutomationCommandSet, WindowMouseRules) {
  auto mouse = [](const std::string& members) {
    return read(R"({"version":1,"cmd":"window_mouse","window":"w3","x":1,"y":2,)" + members + "}");
  };
  auto scroll = mouse(R"("action":"scroll","vertical_steps":-100)");
  ASSERT_TRUE(scroll.has_value());
  EXPECT_EQ(std::get<command::WindowMouse>(*scroll).vertical_steps, -100);
  EXPECT_EQ(mouse(R"("action":"scroll","vertical_steps":0,"horizontal_steps":0)").error_or(""),
            kScrollText);
  EXPECT_EQ(mouse(R"("action":"scroll")").error_or(""), kScrollText);
  EXPECT_EQ(mouse(R"("action":"scroll","horizontal_steps":101)").error_or(""), kScrollText);
  EXPECT_EQ(mouse(R"("action":"scroll","vertical_steps":-2147483648)").error_or(""), kScrollText);
  EXPECT_EQ(mouse(R"("action":"drag","end_x":5)").error_or(""), kDragText);
  EXPECT_EQ(mouse(R"("action":"drag","end_x":5,"end_y":6,"duration_ms":99)").error_or(""),
            kDragText);
  EXPECT_EQ(mouse(R"("action":"drag","end_x":5,"end_y":6,"duration_ms":5001)").error_or(""),
            kDragText);
  auto drag = mouse(R"("action":"drag","end_x":5,"end_y":6,"duration_ms":5000,"shift":true)");
  ASSERT_TRUE(drag.has_value());
  const auto& d = std::get<command::WindowMouse>(*drag);
  EXPECT_EQ(d.end, (Point{5, 6}));
  EXPECT_EQ(d.duration_ms, 5000u);
  EXPECT_TRUE(d.shift);
  EXPECT_EQ(d.button, kButtonLeft);
  // A click carries the duration unchecked and no end point without both members.
  auto click = mouse(R"("action":"click","end_x":5,"duration_ms":1,"button":"middle")");
  ASSERT_TRUE(click.has_value());
  EXPECT_EQ(std::get<command::WindowMouse>(*click).end, std::nullopt);
  EXPECT_EQ(std::get<command::WindowMouse>(*click).duration_ms, 1u);
  EXPECT_EQ(std::get<command::WindowMouse>(*click).button, kButtonMiddle);
  EXPECT_EQ(mouse(R"("action":"click","button":"Left")").error_or(""),
            "Die Maustaste „Left“ ist unbekannt.");
  EXPECT_EQ(mouse(R"("action":"tap")").error_or(""), "Die Mausaktion „tap“ ist unbekannt.");
  // The window before the button.
  EXPECT_EQ(read(R"({"version":1,"cmd":"window_mouse","window":"e3","x":1,"y":2,
                     "action":"click","button":"Left"})")
                .error_or(""),
            filled(kWindowIdText, "e3"));
}

TEST(AutomationCommandSet, WaitConditions) {
  auto wait = [](const std::string& members) {
    return read(R"({"version":1,"cmd":"wait_for",)" + members + "}");
  };
  EXPECT_EQ(wait(R"("until":"appears","window":"w4")").error_or(""), kIncompleteText);
  EXPECT_TRUE(wait(R"("until":"appears","window":"w4","name":"OK")"));
  EXPECT_TRUE(wait(R"("until":"appears","process":"gedit")"));
  EXPECT_EQ(wait(R"("until":"disappears","name":"OK")").error_or(""), kIncompleteText);
  EXPECT_TRUE(wait(R"("until":"disappears","element":"e2")"));
  EXPECT_EQ(wait(R"("until":"property","title":"T","property":"name","value":"v")").error_or(""),
            kIncompleteText);
  auto property = wait(R"("until":"property","element":"e2","property":"toggle_state",
                          "value":"ON","control_type":"checkbox")");
  ASSERT_TRUE(property.has_value());
  const auto& p = std::get<command::WaitFor>(*property);
  EXPECT_EQ(p.property, WaitProperty::kToggleState);
  EXPECT_EQ(p.criteria.control_type, 50002u);
  EXPECT_EQ(wait(R"("until":"Appears")").error_or(""),
            "„until“ muss appears, disappears oder property sein, nicht „Appears“.");
  EXPECT_EQ(
      wait(R"("until":"property","element":"e2","property":"checked","value":"x")").error_or(""),
      "Die Eigenschaft „checked“ ist unbekannt. Möglich sind name, value, title, enabled, "
      "toggle_state, expand_state, selected, focused und offscreen.");
  // Order: ids, then title and process, then the criteria, the property, the value.
  EXPECT_EQ(wait(R"("until":"appears","window":"w0","title":"")").error_or(""),
            filled(kWindowIdText, "w0"));
  EXPECT_EQ(wait(R"("until":"appears","title":"","name":"")").error_or(""),
            "„title“ muss zwischen 1 und 1.024 Zeichen lang sein.");
  EXPECT_EQ(wait(R"("until":"appears","title":"a","name":"","property":"x")").error_or(""),
            "„name“ muss zwischen 1 und 1.024 Zeichen lang sein.");
  EXPECT_EQ(wait(R"("until":"appears","title":"a","property":"x","value":"")").error_or(""),
            "Die Eigenschaft „x“ ist unbekannt. Möglich sind name, value, title, enabled, "
            "toggle_state, expand_state, selected, focused und offscreen.");
  EXPECT_EQ(wait(R"("until":"appears","value":"")").error_or(""),
            "„value“ muss zwischen 1 und 1.024 Zeichen lang sein.");
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

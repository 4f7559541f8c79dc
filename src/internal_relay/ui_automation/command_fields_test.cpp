#include "src/internal_relay/ui_automation/command_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/internal_relay/ui_automation/request_road.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

std::string raw_error(const std::string& payload) {
  auto raw = read_raw_command(payload);
  EXPECT_FALSE(raw.has_value()) << payload;
  return raw ? std::string() : raw.error();
}

std::string envelope_error(const std::string& payload) {
  auto envelope = read_envelope(payload);
  EXPECT_FALSE(envelope.has_value()) << payload;
  return envelope ? std::string() : envelope.error();
}

TEST(AutomationCommandFields, TheTagMayStandAnywhereAndUnknownKeysAreIgnored) {
  auto first =
      read_raw_command(R"({"version":1,"cmd":"element_action","element":"e5","action":"click"})");
  auto last =
      read_raw_command(R"({"action":"click","element":"e5","version":1,"cmd":"element_action"})");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*first, *last);
  const auto& action = std::get<raw::ElementAction>(first->value);
  EXPECT_EQ(action.element, "e5");
  EXPECT_EQ(action.action, "click");
  EXPECT_EQ(action.value, std::nullopt);
  EXPECT_TRUE(read_raw_command(
      R"({"version":1,"cmd":"find_elements","window":"w1","nobody":[1,{"a":null}]})"));
}

TEST(AutomationCommandFields, ReadingErrorsAndTheirTexts) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"cmd":"Element_action","element":"e5","action":"click"})",
       "unknown variant `Element_action`, expected one of `list_processes`, `get_tree`, "
       "`find_elements`, `element_info`, `window_screenshot`, `element_action`, "
       "`window_action`, `window_mouse`, `wait_for` at line 1 column 35"},
      {R"({"version":1,"cmd":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 20"},
      {R"({"version":1,"cmd":"window_mouse","window":"w1","action":"click","x":1})",
       "missing field `y` at line 1 column 71"},
      {R"({"version":1,"cmd":"get_tree","target":"w1","target":"w2"})",
       "duplicate field `target` at line 1 column 58"},
      {R"({"version":1,"cmd":"element_info","Element":"e1"})",
       "missing field `element` at line 1 column 49"},
      {R"({"version":1})", "missing field `cmd` at line 1 column 12"},
      {R"({"cmd":"get_tree","cmd":"get_tree","target":"w1"})",
       "duplicate field `cmd` at line 1 column 23"},
      {R"({"version":1,"cmd":"get_tree","target":"w1","depth":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
      {R"({"version":1,"cmd":"get_tree","target":"w1","depth":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 55"},
      {R"({"version":1,"cmd":"get_tree","target":null})",
       "invalid type: unit value, expected a string at line 1 column 44"},
      {R"({"version":1,"cmd":"window_mouse","window":"w1","action":"click","x":1,"y":2,"ctrl":null})",
       "invalid type: unit value, expected a boolean at line 1 column 89"},
      {R"({"version":1,"cmd":"window_mouse","window":"w1","action":"click","x":1,"y":2,"vertical_steps":null})",
       "invalid type: unit value, expected i32 at line 1 column 99"},
      {R"({"version":1,"cmd":"window_mouse","window":"w1","action":"click","x":1.5,"y":2})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 79"},
      {R"(["get_tree"])",
       "invalid length 0, expected struct variant Raw::GetTree with 3 elements at line 1 column "
       "12"},
      {R"([])", "missing field `cmd` at line 1 column 1"},
      {R"("get_tree")",
       "invalid type: string \"get_tree\", expected internally tagged enum Raw at line 1 column "
       "10"},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_error(c.payload), c.error) << c.payload;
}

// The reader holds at most two values of a key and only the keys a command has: a key given
// many times still refuses as a duplicate where it is a field and is ignored where it is not,
// and a composite value is refused by its kind.
TEST(AutomationCommandFields, RepeatedAndCompositeValuesDecodeAsIfAllWereHeld) {
  std::string many = R"({"version":1,"target":"w1")";
  for (int i = 0; i < 1000; ++i) many += R"(,"title":"a","k)" + std::to_string(i) + R"(":[1])";
  EXPECT_EQ(raw_error(many + R"(,"cmd":"list_processes"})"),
            "duplicate field `title` at line 1 column " + std::to_string(many.size() + 24));
  auto tree = read_raw_command(many + R"(,"cmd":"get_tree"})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(std::get<raw::GetTree>(tree->value).target, "w1");
  EXPECT_EQ(raw_error(R"({"version":1,"target":{"a":[1,2]},"cmd":"get_tree"})"),
            "invalid type: map, expected a string at line 1 column 51");
  EXPECT_EQ(raw_error(R"({"version":1,"cmd":"get_tree","target":[["w1"]]})"),
            "invalid type: sequence, expected a string at line 1 column 48");
  EXPECT_EQ(
      raw_error(R"({"version":1,"target":"w1","target":"w2","target":"w3","cmd":"get_tree"})"),
      "duplicate field `target` at line 1 column 72");
  EXPECT_TRUE(Raw::is_field_key("duration_ms"));
  EXPECT_FALSE(Raw::is_field_key("cmd"));
  EXPECT_FALSE(Raw::is_field_key("Target"));
}

TEST(AutomationCommandFields, NullCountsAsLeftOutInOptionalMembers) {
  auto raw = read_raw_command(
      R"({"version":1,"cmd":"get_tree","target":"w1","depth":null,"max_elements":null})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<raw::GetTree>(raw->value).depth, std::nullopt);
}

TEST(AutomationCommandFields, Envelope) {
  auto envelope = read_envelope(R"({"cmd":"get_tree","version":2,"target":"w1"})");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->version, 2u);
  EXPECT_EQ(envelope_error("[]"),
            "invalid length 0, expected struct Envelope with 1 element at line 1 column 1");
  EXPECT_EQ(envelope_error(R"(["get_tree"])"),
            "invalid type: string \"get_tree\", expected u64 at line 1 column 11");
  EXPECT_EQ(envelope_error(R"({"cmd":"get_tree"})"), "missing field `version` at line 1 column 17");
  EXPECT_EQ(envelope_error(R"({"version":1} x)"), "trailing characters at line 1 column 14");
  // An array whose one element is the version reads as an envelope; it then fails at the tag.
  EXPECT_EQ(raw_error("[1]"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 2");
}

AutomationFailure failure_of(const std::string& payload) {
  auto command = read_checked_command(payload);
  EXPECT_FALSE(command.has_value()) << payload;
  return command ? AutomationFailure{} : command.error();
}

// The road's reading of the payload: the envelope's failures all read alike.
TEST(AutomationCommandFields, TheRoadsTextsForUnreadableRequests) {
  const std::string unreadable = "Die Anfrage ist kein gültiges JSON mit Versionsfeld.";
  for (const std::string payload :
       {"not json", "1", R"({"cmd":"get_tree"})", R"({"version":-1})", R"({"version":1.5})",
        R"({"version":1} {})", "[]", "", R"({"version":"1"})", "[1]", R"([1,"get_tree","w1"])",
        " \n[1]"}) {
    auto command = read_checked_command(payload);
    ASSERT_FALSE(command.has_value()) << payload;
    EXPECT_EQ(command.error(), (AutomationFailure{"invalid", unreadable})) << payload;
  }
  EXPECT_EQ(failure_of(R"({"version":2,"cmd":"get_tree","target":"w1"})"),
            (AutomationFailure{"invalid",
                               "Die Anfrageversion 2 wird nicht unterstützt. Diese Pelvantor "
                               "versteht Version 1."}));
  EXPECT_EQ(failure_of(R"({"version":1})"),
            (AutomationFailure{
                "invalid", "Die Anfrage ist ungültig: missing field `cmd` at line 1 column 12"}));
  EXPECT_EQ(failure_of(R"({"version":1,"cmd":"window_mouse","action":"drag"})").message,
            "Die Anfrage ist ungültig: missing field `window` at line 1 column 50");
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

#include "src/internal_relay/ui_automation/command_set.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

namespace libquorvane::internal_relay::ui_automation {
namespace {

constexpr std::size_t kShortTextMax = 1024;
constexpr std::size_t kSetValueMax = 65536;
constexpr std::uint32_t kMaxDepth = 10;
constexpr std::uint32_t kMaxElements = 2000;
constexpr std::uint32_t kMaxResults = 2000;
constexpr std::uint64_t kDragShortest = 100;
constexpr std::uint64_t kDragLongest = 5000;
constexpr std::int32_t kMaxScrollSteps = 100;
constexpr std::size_t kMaxIdDigits = 20;

constexpr std::array<std::string_view, 41> kControlTypeNames = {
    "Button",      "Calendar",    "CheckBox",  "ComboBox",     "Edit",     "Hyperlink",
    "Image",       "ListItem",    "List",      "Menu",         "MenuBar",  "MenuItem",
    "ProgressBar", "RadioButton", "ScrollBar", "Slider",       "Spinner",  "StatusBar",
    "Tab",         "TabItem",     "Text",      "ToolBar",      "ToolTip",  "Tree",
    "TreeItem",    "Custom",      "Group",     "Thumb",        "DataGrid", "DataItem",
    "Document",    "SplitButton", "Window",    "Pane",         "Header",   "HeaderItem",
    "Table",       "TitleBar",    "Separator", "SemanticZoom", "AppBar",
};

constexpr std::array<std::string_view, 10> kElementActions = {
    "invoke",   "set_value",        "toggle", "select",         "expand",
    "collapse", "scroll_into_view", "focus",  "default_action", "click",
};
constexpr std::array<std::string_view, 5> kWindowActions = {"focus", "minimize", "maximize",
                                                            "restore", "close"};
constexpr std::array<std::string_view, 5> kMouseActions = {"click", "double_click", "move",
                                                           "scroll", "drag"};
constexpr std::array<std::string_view, 3> kWaitUntil = {"appears", "disappears", "property"};
constexpr std::array<std::string_view, 9> kWaitProperties = {
    "name",         "value",    "title",   "enabled",   "toggle_state",
    "expand_state", "selected", "focused", "offscreen",
};
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> kButtons = {{
    {"left", kButtonLeft},
    {"right", kButtonRight},
    {"middle", kButtonMiddle},
    {"back", kButtonBack},
    {"forward", kButtonForward},
}};

template <class Kind, std::size_t N>
std::optional<Kind> code_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string length_text(std::string_view member) {
  return fmt::format("„{}“ muss zwischen 1 und 1.024 Zeichen lang sein.", member);
}
std::string element_id_text(std::string_view text) {
  return fmt::format(
      "„{}“ ist keine Elementkennung. Verwenden Sie eine Kennung wie „e17“ aus win_get_tree oder "
      "win_find_elements.",
      text);
}
std::string window_id_text(std::string_view text) {
  return fmt::format(
      "„{}“ ist keine Fensterkennung. Verwenden Sie eine Kennung wie „w1312“ aus "
      "win_list_processes.",
      text);
}

constexpr std::string_view kTreeRangeText =
    "„depth“ muss zwischen 1 und 10 und „max_elements“ zwischen 1 und 2.000 liegen.";
constexpr std::string_view kResultsRangeText = "„max_results“ muss zwischen 1 und 2.000 liegen.";
constexpr std::string_view kNoSearchMemberText =
    "Geben Sie mindestens eines der Felder „name“, „text“, „automation_id“, „control_type“ oder "
    "„class_name“ an.";
constexpr std::string_view kSetValueText =
    "„set_value“ braucht das Feld „value“ mit höchstens 65.536 Zeichen.";
constexpr std::string_view kDragText =
    "„drag“ braucht „end_x“ und „end_y“ und eine Dauer zwischen 100 und 5.000 Millisekunden.";
constexpr std::string_view kScrollText =
    "Geben Sie für „scroll“ zwischen 1 und 100 Mausradschritte je Richtung an.";
constexpr std::string_view kIncompleteWaitText =
    "Die Wartebedingung ist unvollständig. Siehe die Beschreibung von win_wait_for.";

// The value of the 1 to 20 ASCII digits after the prefix byte; none for any other text or a
// value beyond 64 bits.
std::optional<std::uint64_t> prefixed_number(std::string_view text, char prefix) {
  if (text.size() < 2 || text.size() > 1 + kMaxIdDigits || text.front() != prefix) {
    return std::nullopt;
  }
  std::string_view digits = text.substr(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The first failure of a chain of checks, in the order they are written.
#define PV_UIA_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var.error()))

std::expected<void, std::string> check_optional_texts(
    std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>> texts) {
  for (const auto& [member, text] : texts) {
    if (auto checked = check_text_member(member, *text); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return {};
}

std::expected<std::optional<ElementId>, std::string> optional_element_id(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<ElementId>();
  PV_UIA_TRY(id, parse_element_id(*text));
  return std::optional<ElementId>(*id);
}
std::expected<std::optional<WindowId>, std::string> optional_window_id(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<WindowId>();
  PV_UIA_TRY(id, parse_window_id(*text));
  return std::optional<WindowId>(*id);
}

Checked check(const raw::ListProcesses& raw) {
  if (auto texts = check_optional_texts({{"process", &raw.process}, {"title", &raw.title}});
      !texts) {
    return std::unexpected(std::move(texts.error()));
  }
  return command::ListProcesses{raw.include_windowless, raw.process, raw.title};
}

Checked check(const raw::GetTree& raw) {
  command::GetTree out;
  out.depth = raw.depth.value_or(out.depth);
  out.max_elements = raw.max_elements.value_or(out.max_elements);
  if (out.depth < 1 || out.depth > kMaxDepth || out.max_elements < 1 ||
      out.max_elements > kMaxElements) {
    return std::unexpected(std::string(kTreeRangeText));
  }
  PV_UIA_TRY(target, parse_target(raw.target));
  out.target = *target;
  return out;
}

Checked check(const raw::FindElements& raw) {
  PV_UIA_TRY(criteria,
             build_element_criteria(raw.control_type, raw.name, raw.automation_id, raw.class_name));
  PV_UIA_TRY(text, check_text_member("text", raw.text));
  if (!raw.name && !raw.text && !raw.automation_id && !raw.control_type && !raw.class_name) {
    return std::unexpected(std::string(kNoSearchMemberText));
  }
  command::FindElements out;
  out.max_results = raw.max_results.value_or(out.max_results);
  if (out.max_results < 1 || out.max_results > kMaxResults) {
    return std::unexpected(std::string(kResultsRangeText));
  }
  PV_UIA_TRY(window, parse_window_id(raw.window));
  out.window = *window;
  out.criteria = std::move(*criteria);
  out.text = std::move(*text);
  return out;
}

Checked check(const raw::ElementInfo& raw) {
  PV_UIA_TRY(target, parse_target(raw.element));
  return command::ElementInfo{*target};
}

Checked check(const raw::WindowScreenshot& raw) {
  PV_UIA_TRY(window, parse_window_id(raw.window));
  PV_UIA_TRY(element, optional_element_id(raw.element));
  return command::WindowScreenshot{*window, *element};
}

Checked check(const raw::ElementAction& raw) {
  auto action = element_action_code(raw.action);
  if (!action) return std::unexpected(fmt::format("Die Aktion „{}“ ist unbekannt.", raw.action));
  if (*action == ElementActionKind::kSetValue && value_too_long_for_set_value(raw.value)) {
    return std::unexpected(std::string(kSetValueText));
  }
  PV_UIA_TRY(element, parse_element_id(raw.element));
  return command::ElementAction{*element, *action, raw.value};
}

Checked check(const raw::WindowAction& raw) {
  auto action = window_action_code(raw.action);
  if (!action) {
    return std::unexpected(fmt::format("Die Fensteraktion „{}“ ist unbekannt.", raw.action));
  }
  PV_UIA_TRY(window, parse_window_id(raw.window));
  return command::WindowAction{*window, *action};
}

Checked check(const raw::WindowMouse& raw) {
  auto action = mouse_action_code(raw.action);
  if (!action)
    return std::unexpected(fmt::format("Die Mausaktion „{}“ ist unbekannt.", raw.action));
  command::WindowMouse out;
  out.action = *action;
  out.duration_ms = raw.duration_ms.value_or(out.duration_ms);
  if (*action == MouseActionKind::kDrag &&
      (!raw.end_x || !raw.end_y || out.duration_ms < kDragShortest ||
       out.duration_ms > kDragLongest)) {
    return std::unexpected(std::string(kDragText));
  }
  if (*action == MouseActionKind::kScroll) {
    // Compared as 64-bit values: the magnitude of INT32_MIN does not fit in 32 bits.
    auto magnitude = [](std::int32_t steps) { return steps < 0 ? -std::int64_t{steps} : steps; };
    if (magnitude(raw.horizontal_steps) > kMaxScrollSteps ||
        magnitude(raw.vertical_steps) > kMaxScrollSteps ||
        (raw.horizontal_steps == 0 && raw.vertical_steps == 0)) {
      return std::unexpected(std::string(kScrollText));
    }
  }
  PV_UIA_TRY(window, parse_window_id(raw.window));
  PV_UIA_TRY(button, mouse_button_bit(raw.button));
  out.window = *window;
  out.x = raw.x;
  out.y = raw.y;
  if (raw.end_x && raw.end_y) out.end = Point{*raw.end_x, *raw.end_y};
  out.button = *button;
  out.horizontal_steps = raw.horizontal_steps;
  out.vertical_steps = raw.vertical_steps;
  out.ctrl = raw.ctrl;
  out.alt = raw.alt;
  out.shift = raw.shift;
  out.win = raw.win;
  return out;
}

bool wait_complete(const command::WaitFor& wait) {
  const ElementCriteria& c = wait.criteria;
  const bool any_criterion = c.name || c.automation_id || c.control_type || c.class_name;
  switch (wait.until) {
    case WaitUntil::kAppears:
      return wait.title || wait.process || (wait.window && any_criterion);
    case WaitUntil::kDisappears:
      return wait.title || wait.element || wait.window || wait.process;
    case WaitUntil::kProperty:
      return wait.property && wait.value && (wait.element || wait.window);
  }
  return false;
}

Checked check(const raw::WaitFor& raw) {
  auto until = wait_until_code(raw.until);
  if (!until) {
    return std::unexpected(
        fmt::format("„until“ muss appears, disappears oder property sein, nicht „{}“.", raw.until));
  }
  command::WaitFor out;
  out.until = *until;
  PV_UIA_TRY(window, optional_window_id(raw.window));
  PV_UIA_TRY(element, optional_element_id(raw.element));
  if (auto texts = check_optional_texts({{"title", &raw.title}, {"process", &raw.process}});
      !texts) {
    return std::unexpected(std::move(texts.error()));
  }
  PV_UIA_TRY(criteria,
             build_element_criteria(raw.control_type, raw.name, raw.automation_id, raw.class_name));
  if (raw.property) {
    auto property = wait_property_code(*raw.property);
    if (!property) {
      return std::unexpected(fmt::format(
          "Die Eigenschaft „{}“ ist unbekannt. Möglich sind name, value, title, enabled, "
          "toggle_state, expand_state, selected, focused und offscreen.",
          *raw.property));
    }
    out.property = *property;
  }
  PV_UIA_TRY(value, check_text_member("value", raw.value));
  out.window = *window;
  out.element = *element;
  out.title = raw.title;
  out.process = raw.process;
  out.criteria = std::move(*criteria);
  out.value = std::move(*value);
  if (!wait_complete(out)) return std::unexpected(std::string(kIncompleteWaitText));
  return out;
}

#undef PV_UIA_TRY

}  // namespace

std::string_view control_type_name(std::uint32_t control_type) {
  if (control_type < kFirstControlType || control_type > kLastControlType) return {};
  return kControlTypeNames[control_type - kFirstControlType];
}

bool acts_on_desktop(const AutomationCommand& command) {
  return std::holds_alternative<command::ElementAction>(command) ||
         std::holds_alternative<command::WindowAction>(command) ||
         std::holds_alternative<command::WindowMouse>(command);
}

Checked check_automation_command(const Raw& raw) {
  return std::visit([](const auto& variant) { return check(variant); }, raw.value);
}

std::expected<WindowId, std::string> parse_window_id(std::string_view text) {
  auto value = prefixed_number(text, 'w');
  if (!value || *value == 0 ||
      *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(window_id_text(text));
  }
  return *value;
}

std::expected<ElementId, std::string> parse_element_id(std::string_view text) {
  auto value = prefixed_number(text, 'e');
  if (!value || *value == 0) return std::unexpected(element_id_text(text));
  return *value;
}

std::expected<AutomationTarget, std::string> parse_target(std::string_view text) {
  if (!text.empty() && text.front() == 'w') {
    auto window = parse_window_id(text);
    if (!window) return std::unexpected(std::move(window.error()));
    return AutomationTarget{AutomationTarget::Kind::kWindow, *window};
  }
  auto element = parse_element_id(text);
  if (!element) return std::unexpected(std::move(element.error()));
  return AutomationTarget{AutomationTarget::Kind::kElement, *element};
}

std::expected<std::optional<std::string>, std::string> check_text_member(
    std::string_view member, const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  const std::size_t count = scalar_count(*text);
  if (count < 1 || count > kShortTextMax) return std::unexpected(length_text(member));
  return text;
}

std::expected<ElementCriteria, std::string> build_element_criteria(
    const std::optional<std::string>& control_type, const std::optional<std::string>& name,
    const std::optional<std::string>& automation_id, const std::optional<std::string>& class_name) {
  ElementCriteria out;
  if (auto checked = check_text_member("control_type", control_type); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (control_type) {
    out.control_type = control_type_code(*control_type);
    if (!out.control_type) {
      return std::unexpected(fmt::format(
          "Der Steuerelementtyp „{}“ ist unbekannt. Möglich sind zum Beispiel Button, Edit, "
          "CheckBox, ComboBox, ListItem, MenuItem und TabItem.",
          *control_type));
    }
  }
  if (auto texts = check_optional_texts(
          {{"name", &name}, {"automation_id", &automation_id}, {"class_name", &class_name}});
      !texts) {
    return std::unexpected(std::move(texts.error()));
  }
  out.name = name;
  out.automation_id = automation_id;
  out.class_name = class_name;
  return out;
}

std::optional<ElementActionKind> element_action_code(std::string_view name) {
  return code_of<ElementActionKind>(kElementActions, name);
}
std::optional<WindowActionKind> window_action_code(std::string_view name) {
  return code_of<WindowActionKind>(kWindowActions, name);
}
std::optional<MouseActionKind> mouse_action_code(std::string_view name) {
  return code_of<MouseActionKind>(kMouseActions, name);
}
std::optional<WaitUntil> wait_until_code(std::string_view name) {
  return code_of<WaitUntil>(kWaitUntil, name);
}
std::optional<WaitProperty> wait_property_code(std::string_view name) {
  return code_of<WaitProperty>(kWaitProperties, name);
}
std::string_view wait_property_name(WaitProperty property) {
  return kWaitProperties.at(static_cast<std::size_t>(property));
}

std::expected<std::uint32_t, std::string> mouse_button_bit(const std::optional<std::string>& name) {
  if (!name) return kButtonLeft;
  for (const auto& [button, bit] : kButtons) {
    if (button == *name) return bit;
  }
  return std::unexpected(fmt::format("Die Maustaste „{}“ ist unbekannt.", *name));
}

std::optional<std::uint32_t> control_type_code(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < kControlTypeNames.size(); ++i) {
    std::string_view known = kControlTypeNames[i];
    if (known.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < known.size() && same; ++k) same = lower(known[k]) == lower(name[k]);
    if (same) return kFirstControlType + static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

bool value_too_long_for_set_value(const std::optional<std::string>& text) {
  return !text || scalar_count(*text) > kSetValueMax;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace libquorvane::internal_relay::ui_automation

#pragma once

// The checked form of an agent's command, the one the worker runs, and the checks that make it
// from the decoded command. A check stops at the first failure, in a fixed order per command,
// and yields the German text the agent reads. The checks do no I/O and keep no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/internal_relay/ui_automation/command_fields.h"

namespace libquorvane::internal_relay::ui_automation {

// X11 window numbers, 1 to 2^63-1; written "w{}".
using WindowId = std::uint64_t;
// Registry numbers of one connection, never 0; written "e{}".
using ElementId = std::uint64_t;

// A window id or an element id, and which of the two it is.
struct AutomationTarget {
  enum class Kind : std::uint8_t { kWindow, kElement };
  Kind kind = Kind::kElement;
  std::uint64_t id = 0;
  bool operator==(const AutomationTarget&) const = default;
};

enum class ElementActionKind : std::uint8_t {
  kInvoke = 0,
  kSetValue = 1,
  kToggle = 2,
  kSelect = 3,
  kExpand = 4,
  kCollapse = 5,
  kScrollIntoView = 6,
  kFocus = 7,
  kDefaultAction = 8,
  kClick = 9,
};
enum class WindowActionKind : std::uint8_t {
  kFocus = 0,
  kMinimize = 1,
  kMaximize = 2,
  kRestore = 3,
  kClose = 4
};
enum class MouseActionKind : std::uint8_t {
  kClick = 0,
  kDoubleClick = 1,
  kMove = 2,
  kScroll = 3,
  kDrag = 4
};
enum class WaitUntil : std::uint8_t { kAppears = 0, kDisappears = 1, kProperty = 2 };
enum class WaitProperty : std::uint8_t {
  kName = 0,
  kValue = 1,
  kTitle = 2,
  kEnabled = 3,
  kToggleState = 4,
  kExpandState = 5,
  kSelected = 6,
  kFocused = 7,
  kOffscreen = 8,
};

// Mouse buttons as bit values.
inline constexpr std::uint32_t kButtonLeft = 1;
inline constexpr std::uint32_t kButtonRight = 2;
inline constexpr std::uint32_t kButtonMiddle = 4;
inline constexpr std::uint32_t kButtonBack = 8;
inline constexpr std::uint32_t kButtonForward = 16;

// The UI Automation control type numbers 50000 to 50040.
inline constexpr std::uint32_t kFirstControlType = 50000;
inline constexpr std::uint32_t kLastControlType = 50040;
// "Button" for 50000 … "AppBar" for 50040; empty outside the range.
std::string_view control_type_name(std::uint32_t control_type);

// The texts are carried as the agent wrote them (no trimming, no case change).
struct ElementCriteria {
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<std::uint32_t> control_type;
  bool operator==(const ElementCriteria&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Defaults are applied; optional fields are absent exactly when the agent left them out.
namespace command {
struct ListProcesses {
  bool include_windowless = false;
  std::optional<std::string> process;
  std::optional<std::string> title;
  bool operator==(const ListProcesses&) const = default;
};
struct GetTree {
  AutomationTarget target;
  std::uint32_t depth = 3;
  std::uint32_t max_elements = 200;
  bool operator==(const GetTree&) const = default;
};
struct FindElements {
  WindowId window = 0;
  ElementCriteria criteria;
  std::optional<std::string> text;
  std::uint32_t max_results = 50;
  bool operator==(const FindElements&) const = default;
};
struct ElementInfo {
  AutomationTarget target;
  bool operator==(const ElementInfo&) const = default;
};
struct WindowScreenshot {
  WindowId window = 0;
  std::optional<ElementId> element;
  bool operator==(const WindowScreenshot&) const = default;
};
struct ElementAction {
  ElementId element = 0;
  ElementActionKind action = ElementActionKind::kInvoke;
  std::optional<std::string> value;
  bool operator==(const ElementAction&) const = default;
};
struct WindowAction {
  WindowId window = 0;
  WindowActionKind action = WindowActionKind::kFocus;
  bool operator==(const WindowAction&) const = default;
};
struct WindowMouse {
  WindowId window = 0;
  MouseActionKind action = MouseActionKind::kClick;
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Present exactly when both "end_x" and "end_y" were given.
  std::optional<Point> end;
  std::uint32_t button = kButtonLeft;
  std::int32_t horizontal_steps = 0;
  std::int32_t vertical_steps = 0;
  std::uint64_t duration_ms = 500;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  bool operator==(const WindowMouse&) const = default;
};
struct WaitFor {
  WaitUntil until = WaitUntil::kAppears;
  std::optional<WindowId> window;
  std::optional<ElementId> element;
  std::optional<std::string> title;
  std::optional<std::string> process;
  ElementCriteria criteria;
  std::optional<WaitProperty> property;
  std::optional<std::string> value;
  bool operator==(const WaitFor&) const = default;
};
}  // namespace command

using AutomationCommand =
    std::variant<command::ListProcesses, command::GetTree, command::FindElements,
                 command::ElementInfo, command::WindowScreenshot, command::ElementAction,
                 command::WindowAction, command::WindowMouse, command::WaitFor>;

// element_action, window_action and window_mouse: refused while the session takes no input.
bool acts_on_desktop(const AutomationCommand& command);

// A rejection: the German text the agent reads (answered with the code "invalid").
using Checked = std::expected<AutomationCommand, std::string>;
Checked check_automation_command(const Raw& raw);

// The supporting checks, each usable on its own and each failing with its rejection text.
std::expected<WindowId, std::string> parse_window_id(std::string_view text);
std::expected<ElementId, std::string> parse_element_id(std::string_view text);
// A text whose first byte is "w" is a window id; every other text (the empty one too) an
// element id.
std::expected<AutomationTarget, std::string> parse_target(std::string_view text);
// 1 to 1,024 Unicode scalar values when given.
std::expected<std::optional<std::string>, std::string> check_text_member(
    std::string_view member, const std::optional<std::string>& text);
std::expected<ElementCriteria, std::string> build_element_criteria(
    const std::optional<std::string>& control_type, const std::optional<std::string>& name,
    const std::optional<std::string>& automation_id, const std::optional<std::string>& class_name);
std::optional<ElementActionKind> element_action_code(std::string_view name);
std::optional<WindowActionKind> window_action_code(std::string_view name);
std::optional<MouseActionKind> mouse_action_code(std::string_view name);
std::optional<WaitUntil> wait_until_code(std::string_view name);
std::optional<WaitProperty> wait_property_code(std::string_view name);
std::string_view wait_property_name(WaitProperty property);
// Left out means "left".
std::expected<std::uint32_t, std::string> mouse_button_bit(const std::optional<std::string>& name);
// The control type number of a name, ASCII letters compared without case.
std::optional<std::uint32_t> control_type_code(std::string_view name);
// Missing, or longer than 65,536 characters.
bool value_too_long_for_set_value(const std::optional<std::string>& text);

// Unicode scalar values of a UTF-8 text (the reader hands over valid UTF-8 only): the bytes that
// are not continuation bytes.
std::size_t scalar_count(std::string_view text);

}  // namespace libquorvane::internal_relay::ui_automation

#pragma once

// Reading accessible objects into element records, the control types, children, the derived
// label of unnamed buttons and items, filters, the JSON of an element, and the search for a
// window's accessible frame. Everything runs on the automation worker thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/internal_relay/ui_automation/atspi_call.h"
#include "src/internal_relay/ui_automation/command_set.h"

namespace libquorvane::internal_relay::ui_automation {

// x, y, width, height, signed 32-bit.
struct ElementRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ElementRect&) const = default;
};

struct ElementProps {
  std::string name;
  std::string automation_id;
  // The role name as the program reports it, e.g. "push button".
  std::string class_name;
  std::string help_text;
  bool rect_present = false;
  // Screen coordinates.
  ElementRect rect;
  std::uint32_t control_type_id = 50025;
  bool enabled = false;
  bool offscreen = true;
  bool focused = false;
  // A password field; its text is never read.
  bool password = false;
};

// AccessibleElement, the executor's Element (window_relative = coordinate_mode, window_id =
// coordinate_window, path = object_path).
struct AccessibleElement {
  std::uint64_t window_relative = 0;
  std::uint64_t window_id = 0;
  std::string bus_name;
  ElementProps props;
  // Set on a window's own element only.
  std::string toolkit;
  std::string path;

  AccessibleRef ref() const { return AccessibleRef{bus_name, path}; }
};

// ElementFilter (the executor's ElementCriteria): an absent field matches every element.
struct ElementFilter {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> automation_id = std::nullopt;
  std::optional<std::string> class_name = std::nullopt;
  std::optional<std::uint32_t> control_type = std::nullopt;
};

// What this layer needs of the X11 helpers, which fill it in: a window id that does not fit in
// 32 bits is unknown to each of them.
struct WindowLookup {
  std::function<bool(std::uint64_t)> exists;
  // The outer frame rectangle on the screen.
  std::function<std::optional<ElementRect>(std::uint64_t)> rect;
  // _NET_WM_NAME, else WM_NAME, as UTF-8; empty when unreadable.
  std::function<std::string(std::uint64_t)> title;
  // The point window-relative extents count from. A toolkit counts them from its own window,
  // not from the frame the window manager draws around it, so this is the client window's
  // position (without a client-side shadow); unset, the frame corner is taken.
  std::function<std::optional<Point>(std::uint64_t)> origin;
  // _NET_WM_PID, else the client's process through X-Resource.
  std::function<std::optional<std::uint32_t>(std::uint64_t)> pid;
};

// AtspiContext: the worker's bus and its caches, which only grow; their keys are unique bus
// names, which are never handed to a second program.
struct AtspiContext {
  AtspiBus bus;
  WindowLookup windows;
  std::unordered_map<std::string, std::uint32_t> pid_cache;
  std::unordered_map<std::string, bool> flutter_cache;
  // Programs whose GetExtents once gave no answer: never asked again.
  std::set<std::string> slow_extents;
  // Where process maps are read ("/proc"; tests point it elsewhere).
  std::string proc_root = "/proc";
};

// The control type's name, or the id in decimal outside 50000..50040.
std::string control_type_text(std::uint32_t id);
// Case-insensitive (ASCII) name to id; anything else is Custom (50025).
std::uint32_t control_type_id_from_name(std::string_view name);
// The control type of a role name; "text" is Edit only when the states are known and editable.
std::string_view control_type_for_role(std::string_view role, bool states_available, bool editable);

// More than 300 characters: the first 300 and "…".
std::string truncate_text(std::string_view text);

// Cached per bus name; a failed lookup is asked again next time.
std::optional<std::uint32_t> atspi_connection_pid(AtspiContext& ctx, const std::string& bus_name);
// Whether the process behind the name mapped "libflutter_linux_gtk"; cached, false included.
bool atspi_is_flutter_app(AtspiContext& ctx, const std::string& bus_name);

// atspi_read_element (also atspi_tree_walk): one object, not its descendants.
AtspiResult<ElementProps> atspi_read_element(AtspiContext& ctx, const std::string& bus_name,
                                             const std::string& path, std::uint64_t window_relative,
                                             std::uint64_t window_id);

// The children in listed order, each read with the parent's coordinate mode; unreadable ones
// are left out. A failure to list them is the error.
AtspiResult<std::vector<AccessibleElement>> element_children(AtspiContext& ctx,
                                                             const AccessibleElement& element);
// An application's top-level objects, read in screen coordinates.
std::vector<AccessibleElement> read_top_level_elements(AtspiContext& ctx,
                                                       const std::vector<AccessibleRef>& refs);

// element_derived_label (also element_text): for an unnamed Button, TreeItem, DataItem,
// ListItem, TabItem, MenuItem or Hyperlink, the names of the first Text descendants joined by
// " | ".
std::optional<std::string> element_derived_label(AtspiContext& ctx,
                                                 const AccessibleElement& element);

// element_matches_filter (also element_filter_matches).
bool element_matches_filter(const AccessibleElement& element, const ElementFilter& filter);

// element_to_json (also element_json): rectangle relative to `window`.
nlohmann::json element_to_json(const AccessibleElement& element, const ElementRect& window);
// The same with "text", the derived label, when there is one.
nlohmann::json element_json_with_text(AtspiContext& ctx, const AccessibleElement& element,
                                      const ElementRect& window);

// The UTF-8 bytes of bus name and path as little-endian words, the last padded with zeros.
std::vector<std::int32_t> element_runtime_id(const AccessibleElement& element);
// Bus name followed by path; empty for an element without address. One key with the runtime
// id: equal keys, equal runtime ids.
std::string element_identity_key(const AccessibleElement& element);

// "Button „OK“", or the control type's name alone.
std::string element_label(const AccessibleElement& element);

// atspi_window_root (also window_root_element): the accessible frame of an X11 window, with
// its toolkit.
AtspiResult<AccessibleElement> atspi_window_root(AtspiContext& ctx, std::uint64_t window_id);
extern const char kNoAccessibilityText[];

// The first matching descendant, breadth-first, testing at most 5,000 elements; nothing when
// none matches or the command's deadline passes first.
AtspiResult<std::optional<AccessibleElement>> atspi_find_first(AtspiContext& ctx,
                                                               const ElementFilter& filter,
                                                               const AccessibleElement& root);

// element_refresh (also element_revalidate): the same object read again; address, toolkit and
// coordinate mode stay.
AtspiResult<AccessibleElement> element_refresh(AtspiContext& ctx, const AccessibleElement& element);

// One watchable property (name, value, title, enabled, toggle_state, expand_state, selected,
// focused, offscreen) as text. A password field's value is never read.
AtspiResult<std::string> element_property_value(AtspiContext& ctx, const AccessibleElement& element,
                                                std::string_view property);

// The shortest decimal that reads back as `value`, never with an exponent: 3, 0.5, 1000.
std::string shortest_decimal(double value);

// "on", "off" or "indeterminate" from a state set.
std::string toggle_state_text(const std::vector<std::uint32_t>& states);

}  // namespace libquorvane::internal_relay::ui_automation

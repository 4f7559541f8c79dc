#pragma once

// The element_action command on the accessibility bus, and the support the executor uses for
// other commands: resolving a command's target, the JSON of a collected tree, child counts and
// action names. Runs on the automation worker thread; a pointer click is handed to a helper.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/internal_relay/ui_automation/atspi_call.h"
#include "src/internal_relay/ui_automation/atspi_element.h"
#include "src/internal_relay/ui_automation/command_set.h"
#include "src/internal_relay/ui_automation/element_registry.h"

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::string_view kActionLogTarget =
    "libquorvane::internal_relay::ui_automation::actions";

// In the order of ElementActionKind; the index gives the wire name.
inline constexpr std::array<std::string_view, 10> kElementActionNames = {
    "invoke",   "set_value",        "toggle", "select",         "expand",
    "collapse", "scroll_into_view", "focus",  "default_action", "click"};

std::string_view element_action_name(ElementActionKind kind);
// Exact, case-sensitive.
std::optional<ElementActionKind> element_action_from_name(std::string_view name);

// The worker's accessibility state: the bus with its caches and every connection's ids.
struct AtspiState {
  AtspiContext ctx;
  ElementRegistries registries;
};

// One action of an element: its own index (the argument of GetName and DoAction) and name.
struct ActionEntry {
  std::int32_t index = 0;
  std::string name;
  bool operator==(const ActionEntry&) const = default;
};
using ActionList = std::vector<ActionEntry>;

// atspi_action_names (also element_action_names): indices whose name cannot be read are left
// out; a failed "NActions" read counts as none.
ActionList atspi_action_names(AtspiContext& ctx, const AccessibleElement& element);
// atspi_child_count (also element_child_count): negative counts read 0; nothing on failure.
std::optional<std::uint64_t> atspi_child_count(AtspiContext& ctx, const AccessibleElement& element);
// The index of the first candidate (ASCII case-insensitive, whole name) found, or the only
// action when there is exactly one.
std::optional<std::int32_t> find_action_index(const ActionList& actions,
                                              const std::vector<std::string_view>& candidates);
AtspiResult<void> atspi_do_action(AtspiContext& ctx, const AccessibleElement& element,
                                  std::int32_t index);

// resolve_element (also resolve_live_element): the element read afresh and its window. An
// element found gone (or whose window is gone) loses its id.
std::expected<ResolvedElement, AutomationFailure> resolve_element(AtspiState& state,
                                                                  std::int32_t connection_id,
                                                                  std::uint64_t handle);

struct ResolvedTarget {
  AccessibleElement element;
  std::uint64_t window = 0;
  // "e{}" or "w{}".
  std::string id_text;
};
// resolve_command_target (also resolve_target).
std::expected<ResolvedTarget, AutomationFailure> resolve_command_target(AtspiState& state,
                                                                        std::int32_t connection_id,
                                                                        bool target_is_element,
                                                                        std::uint64_t id);

// A click on the element's centre, window-relative, for the gesture helper.
struct ClickRequest {
  std::uint64_t window = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t handle = 0;
  // The activity entry the helper completes.
  std::uint64_t sequence = 0;
};
std::expected<ClickRequest, AutomationFailure> element_click_point(const AccessibleElement& element,
                                                                   std::uint64_t window,
                                                                   const ElementRect& window_rect);

// What an element action needs of the rest of the worker.
struct ElementActionHooks {
  // automation_log_action: (connection, window title, element label, action) → sequence.
  std::function<std::uint64_t(std::int32_t, const std::string&, const std::string&,
                              std::string_view)>
      log_action;
  // complete_activity_entry: the failure's message, or none on success.
  std::function<void(std::uint64_t, const std::optional<std::string>&)> complete;
  // send_automation_response of this request.
  std::function<void(const std::expected<nlohmann::json, AutomationFailure>&)> reply;
  // Starts run_element_click_gesture on a helper, which answers; false when it cannot start.
  std::function<bool(const ClickRequest&)> start_click;
};

// atspi_element_action: one element_action command, logged, done and answered. `value` is
// set_value's text, which is never logged.
void atspi_element_action(AtspiState& state, const ElementActionHooks& hooks,
                          std::int32_t connection_id, std::uint64_t handle, ElementActionKind kind,
                          const std::optional<std::string>& value);

// The outcome of an action on a live element, without the log and the answer (click is not
// done here).
AtspiResult<nlohmann::json> perform_element_action(AtspiContext& ctx,
                                                   const AccessibleElement& element,
                                                   std::uint64_t handle, ElementActionKind kind,
                                                   const std::optional<std::string>& value);

// set_value's numbers: the whole text is one decimal number (sign, fraction, exponent; no
// blanks, no words for infinity).
std::optional<double> parse_decimal_number(std::string_view text);

// TreeNode: an element collected by get_tree, its child count when known and, for expanded
// nodes, the indices of its children.
struct TreeNode {
  AccessibleElement element;
  std::optional<std::uint64_t> child_count;
  std::optional<std::vector<std::size_t>> children;
};
// element_subtree_to_json (also tree_node_json): node `index` and its expanded descendants;
// every node but the root (which has `root_id`, when given) is registered. Past the deadline
// the derived labels are left out.
nlohmann::json element_subtree_to_json(AtspiState& state, std::int32_t connection_id,
                                       const std::vector<TreeNode>& nodes, std::size_t index,
                                       const ElementRect& window_rect, std::uint64_t window,
                                       const std::optional<std::string>& root_id,
                                       std::chrono::steady_clock::time_point deadline,
                                       const base::Clock& clock = base::system_clock());

nlohmann::json json_string_array(const std::vector<std::string>& texts);

}  // namespace libquorvane::internal_relay::ui_automation

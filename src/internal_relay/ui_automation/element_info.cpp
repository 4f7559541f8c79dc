#include "src/internal_relay/ui_automation/element_info.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "src/internal_relay/ui_automation/atspi_replies.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

constexpr char kEditableTextInterface[] = "org.a11y.atspi.EditableText";
constexpr char kTextInterface[] = "org.a11y.atspi.Text";
constexpr char kValueInterface[] = "org.a11y.atspi.Value";
constexpr char kComponentInterface[] = "org.a11y.atspi.Component";

// Role names of elements that carry a toggle state.
constexpr std::array<std::string_view, 10> kToggleRoles = {
    "radio",         "switch",          "checkbox",        "check box",       "radio button",
    "toggle button", "check menu item", "radio menu item", "menu item radio", "menu item checkbox"};

std::optional<std::string> localized_role_name(AtspiBus& bus, const AccessibleElement& element) {
  auto reply = bus.call(element.bus_name, element.path, "org.a11y.atspi.Accessible",
                        "GetLocalizedRoleName", nullptr, "(s)");
  if (!reply) return std::nullopt;
  auto text = read_string_reply(reply->get());
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

// A property of the Value interface; a failed read counts as 0.
double value_number(AtspiBus& bus, const AccessibleElement& element, const char* property) {
  return atspi_get_number_property(bus, element.ref(), kValueInterface, property).value_or(0.0);
}

nlohmann::json finite_or_null(double number) {
  return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
}

}  // namespace

JobResult element_info(AtspiState& state, std::int32_t connection_id,
                       const AutomationTarget& target) {
  const bool window_target = target.kind == AutomationTarget::Kind::kWindow;
  auto resolved = resolve_command_target(state, connection_id, !window_target, target.id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto window_rect = live_window_rect(state.ctx, resolved->window);
  if (!window_rect) return std::unexpected(std::move(window_rect.error()));
  AtspiContext& ctx = state.ctx;
  auto fresh = element_refresh(ctx, resolved->element);
  if (!fresh) return std::unexpected(atspi_failure(fresh.error()));
  auto states = atspi_get_state(ctx.bus, fresh->ref());
  if (!states) return std::unexpected(atspi_failure(states.error()));
  const AccessibleElement& element = *fresh;

  nlohmann::json result = element_to_json(element, *window_rect);
  const std::vector<std::string> interfaces = atspi_get_interfaces(ctx.bus, element.ref());
  const auto offers = [&interfaces](std::string_view name) {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
  };
  const ActionList actions = atspi_action_names(ctx, element);

  if (auto localized = localized_role_name(ctx.bus, element))
    result["localized_control_type"] = std::move(*localized);
  if (!element.toolkit.empty()) result["framework"] = element.toolkit;
  if (const auto pid = atspi_connection_pid(ctx, element.bus_name)) result["process_id"] = *pid;

  const bool editable = offers(kEditableTextInterface) && atspi_state_set(*states, kStateEditable);
  const bool has_text = offers(kTextInterface);
  const bool has_value = offers(kValueInterface);
  if (has_text) {
    if (!element.props.password)
      result["value"] = atspi_get_text(ctx.bus, element.ref()).value_or(std::string());
    result["read_only"] = !editable;
  }
  if (has_value) {
    const double current = value_number(ctx.bus, element, "CurrentValue");
    result["range"] = {{"value", finite_or_null(current)},
                       {"minimum", finite_or_null(value_number(ctx.bus, element, "MinimumValue"))},
                       {"maximum", finite_or_null(value_number(ctx.bus, element, "MaximumValue"))}};
    if (!has_text) result["value"] = shortest_decimal(current);
  }

  std::vector<std::string> offered;
  if (editable || has_value) offered.emplace_back("set_value");
  if (find_action_index(actions, {"click", "press", "activate", "jump"}))
    offered.emplace_back("invoke");
  const auto& role = element.props.class_name;
  if (std::find(kToggleRoles.begin(), kToggleRoles.end(), role) != kToggleRoles.end()) {
    result["toggle_state"] = toggle_state_text(*states);
    if (find_action_index(actions, {"toggle", "click", "press"})) offered.emplace_back("toggle");
  }
  if (!states->empty()) {
    if (atspi_state_set(*states, kStateSelectable)) {
      result["selected"] = atspi_state_set(*states, kStateSelected);
      offered.emplace_back("select");
    }
    if (atspi_state_set(*states, kStateExpandable)) {
      result["expand_state"] = atspi_state_set(*states, kStateExpanded) ? "expanded" : "collapsed";
      offered.emplace_back("expand");
      offered.emplace_back("collapse");
    }
  }
  if (offers(kComponentInterface)) {
    offered.emplace_back("scroll_into_view");
    offered.emplace_back("focus");
  }
  if (!actions.empty()) {
    result["default_action"] = actions.front().name;
    offered.emplace_back("default_action");
  }
  offered.emplace_back("click");
  result["actions"] = json_string_array(offered);

  result["id"] = resolved->id_text;
  result["window"] = "w" + std::to_string(resolved->window);
  if (window_target) {
    result["title"] = ctx.windows.title ? ctx.windows.title(resolved->window) : std::string();
    const ElementRect& r = *window_rect;
    result["rect"] = rect_to_json(Rect{r.x, r.y, r.width, r.height});
  }
  return result;
}

}  // namespace libquorvane::internal_relay::ui_automation

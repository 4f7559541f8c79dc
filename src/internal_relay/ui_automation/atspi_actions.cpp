#include "src/internal_relay/ui_automation/atspi_actions.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {

namespace {

using Json = nlohmann::json;

AtspiError unsupported_action_error(ElementActionKind kind) {
  return AtspiError::invalid(fmt::format(
      "Das Element unterstützt die Aktion „{}“ nicht. win_element_info nennt die möglichen "
      "Aktionen, „click“ ist die Rückfallebene.",
      element_action_name(kind)));
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

bool offers(const std::vector<std::string>& interfaces, std::string_view name) {
  return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
}

// Match the kind's candidates, then DoAction on the match.
AtspiResult<void> do_matching_action(AtspiContext& ctx, const AccessibleElement& element,
                                     const ActionList& actions, ElementActionKind kind,
                                     const std::vector<std::string_view>& candidates) {
  const auto index = find_action_index(actions, candidates);
  if (!index) return std::unexpected(unsupported_action_error(kind));
  return atspi_do_action(ctx, element, *index);
}

AtspiResult<void> set_value(AtspiContext& ctx, const AccessibleElement& element,
                            const std::optional<std::string>& value) {
  const std::string text = value.value_or(std::string());
  const auto interfaces = atspi_get_interfaces(ctx.bus, element.ref());
  if (offers(interfaces, "org.a11y.atspi.EditableText")) {
    auto done = atspi_call_string_to_bool(ctx.bus, element.ref(), "org.a11y.atspi.EditableText",
                                          "SetTextContents", text);
    if (!done) return std::unexpected(std::move(done.error()));
    if (!*done) return std::unexpected(AtspiError::other("Das Programm hat den Text abgelehnt."));
    return {};
  }
  if (offers(interfaces, "org.a11y.atspi.Value")) {
    const auto number = parse_decimal_number(text);
    if (!number) return std::unexpected(AtspiError::invalid("Das Element erwartet eine Zahl."));
    return atspi_set_double_property(ctx.bus, element.ref(), "org.a11y.atspi.Value", "CurrentValue",
                                     *number);
  }
  return std::unexpected(unsupported_action_error(ElementActionKind::kSetValue));
}

// The parent through the "Parent" property, an object reference "(so)".
std::optional<AccessibleRef> parent_of(AtspiContext& ctx, const AccessibleElement& element) {
  auto parent = ctx.bus.get_property(element.ref(), "org.a11y.atspi.Accessible", "Parent", "(so)");
  if (!parent) return std::nullopt;
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(parent->get(), "(&s&o)", &name, &path);
  return AccessibleRef{name, path};
}

AtspiResult<Json> select(AtspiContext& ctx, const AccessibleElement& element,
                         const ActionList& actions) {
  const std::vector<std::string_view> candidates = {"select", "click", "activate"};
  if (element.props.control_type_id == control_type_id_from_name("MenuItem")) {
    auto done = do_matching_action(ctx, element, actions, ElementActionKind::kSelect, candidates);
    if (!done) return std::unexpected(std::move(done.error()));
    return Json::object();
  }
  bool selected_by_parent = false;
  const auto parent = parent_of(ctx, element);
  auto position = ctx.bus.call(element.bus_name, element.path, "org.a11y.atspi.Accessible",
                               "GetIndexInParent", nullptr, "(i)");
  if (parent && position) {
    gint32 index = 0;
    g_variant_get(position->get(), "(i)", &index);
    auto chosen =
        atspi_call_int_to_bool(ctx.bus, *parent, "org.a11y.atspi.Selection", "SelectChild", index);
    if (chosen.value_or(false)) {
      auto states = atspi_get_state(ctx.bus, element.ref());
      if (!states) return std::unexpected(std::move(states.error()));
      selected_by_parent = atspi_state_set(*states, kStateSelected);
    }
  }
  if (!selected_by_parent) {
    auto done = do_matching_action(ctx, element, actions, ElementActionKind::kSelect, candidates);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  auto states = atspi_get_state(ctx.bus, element.ref());
  if (!states) return std::unexpected(std::move(states.error()));
  return Json{{"selected", !states->empty() && atspi_state_set(*states, kStateSelected)}};
}

AtspiResult<void> expand_or_collapse(AtspiContext& ctx, const AccessibleElement& element,
                                     const ActionList& actions, ElementActionKind kind) {
  auto states = atspi_get_state(ctx.bus, element.ref());
  if (!states) return std::unexpected(std::move(states.error()));
  if (states->empty() || !atspi_state_set(*states, kStateExpandable)) {
    return std::unexpected(unsupported_action_error(kind));
  }
  const bool want_expanded = kind == ElementActionKind::kExpand;
  if (atspi_state_set(*states, kStateExpanded) == want_expanded) return {};
  const std::vector<std::string_view> candidates =
      want_expanded
          ? std::vector<std::string_view>{"expand or contract", "expand", "activate", "click"}
          : std::vector<std::string_view>{"expand or contract", "collapse", "activate", "click"};
  return do_matching_action(ctx, element, actions, kind, candidates);
}

AtspiResult<void> scroll_into_view(AtspiContext& ctx, const AccessibleElement& element) {
  // The answer's value says nothing reliable; only a reply that is not a boolean refuses.
  auto reply = ctx.bus.call(element.bus_name, element.path, "org.a11y.atspi.Component", "ScrollTo",
                            g_variant_new("(u)", 6U), "(b)");
  if (!reply) return std::unexpected(unsupported_action_error(ElementActionKind::kScrollIntoView));
  return {};
}

AtspiResult<void> grab_focus(AtspiContext& ctx, const AccessibleElement& element) {
  auto reply = ctx.bus.call(element.bus_name, element.path, "org.a11y.atspi.Component", "GrabFocus",
                            nullptr, "(b)");
  if (!reply) return std::unexpected(unsupported_action_error(ElementActionKind::kFocus));
  gboolean done = FALSE;
  g_variant_get(reply->get(), "(b)", &done);
  if (!done) return std::unexpected(AtspiError::other("Das Programm hat den Fokus abgelehnt."));
  return {};
}

}  // namespace

std::string_view element_action_name(ElementActionKind kind) {
  return kElementActionNames[static_cast<std::size_t>(kind)];
}

std::optional<ElementActionKind> element_action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kElementActionNames.size(); ++i) {
    if (kElementActionNames[i] == name) return static_cast<ElementActionKind>(i);
  }
  return std::nullopt;
}

ActionList atspi_action_names(AtspiContext& ctx, const AccessibleElement& element) {
  ActionList actions;
  const auto count =
      atspi_get_int_property(ctx.bus, element.ref(), "org.a11y.atspi.Action", "NActions")
          .value_or(0);
  for (std::int32_t i = 0; i < count && !ctx.bus.past_deadline(); ++i) {
    auto reply = ctx.bus.call(element.bus_name, element.path, "org.a11y.atspi.Action", "GetName",
                              g_variant_new("(i)", i), "(s)");
    if (!reply) continue;
    const gchar* name = nullptr;
    g_variant_get(reply->get(), "(&s)", &name);
    actions.push_back(ActionEntry{i, name});
  }
  return actions;
}

std::optional<std::uint64_t> atspi_child_count(AtspiContext& ctx,
                                               const AccessibleElement& element) {
  auto count =
      atspi_get_int_property(ctx.bus, element.ref(), "org.a11y.atspi.Accessible", "ChildCount");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int32_t>(*count, 0));
}

std::optional<std::int32_t> find_action_index(const ActionList& actions,
                                              const std::vector<std::string_view>& candidates) {
  for (const auto candidate : candidates) {
    for (const auto& entry : actions) {
      if (ascii_equal_ignoring_case(entry.name, candidate)) return entry.index;
    }
  }
  if (actions.size() == 1) return actions.front().index;
  return std::nullopt;
}

AtspiResult<void> atspi_do_action(AtspiContext& ctx, const AccessibleElement& element,
                                  std::int32_t index) {
  auto done =
      atspi_call_int_to_bool(ctx.bus, element.ref(), "org.a11y.atspi.Action", "DoAction", index);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) return std::unexpected(AtspiError::other("Das Programm hat die Aktion abgelehnt."));
  return {};
}

std::optional<double> parse_decimal_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  std::size_t start = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    start = text[i] == '+' ? 1 : 0;
    ++i;
  }
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const auto* first = text.data() + start;
  const auto done = std::from_chars(first, text.data() + text.size(), value);
  if (done.ec != std::errc() || done.ptr != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::expected<ResolvedElement, AutomationFailure> resolve_element(AtspiState& state,
                                                                  std::int32_t connection_id,
                                                                  std::uint64_t handle) {
  auto known = state.registries.registry_resolve(connection_id, handle);
  if (!known) return std::unexpected(std::move(known.error()));
  auto fresh = element_refresh(state.ctx, known->element);
  if (!fresh) {
    AtspiError error = fresh.error();
    const bool window_alive = !state.ctx.windows.exists || state.ctx.windows.exists(known->window);
    if (!window_alive) error = AtspiError::gone();
    if (error.kind == AtspiError::Kind::kGone) {
      state.registries.registry_remove(connection_id, handle);
    }
    return std::unexpected(atspi_failure(error, handle));
  }
  return ResolvedElement{std::move(*fresh), known->window};
}

std::expected<ResolvedTarget, AutomationFailure> resolve_command_target(AtspiState& state,
                                                                        std::int32_t connection_id,
                                                                        bool target_is_element,
                                                                        std::uint64_t id) {
  if (target_is_element) {
    auto resolved = resolve_element(state, connection_id, id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return ResolvedTarget{std::move(resolved->element), resolved->window, fmt::format("e{}", id)};
  }
  const auto& windows = state.ctx.windows;
  if (!windows.exists || !windows.exists(id) || !windows.rect || !windows.rect(id)) {
    return std::unexpected(AutomationFailure{"stale", window_gone_text(id)});
  }
  auto root = atspi_window_root(state.ctx, id);
  if (!root) return std::unexpected(atspi_failure(root.error()));
  return ResolvedTarget{std::move(*root), id, fmt::format("w{}", id)};
}

std::expected<ClickRequest, AutomationFailure> element_click_point(const AccessibleElement& element,
                                                                   std::uint64_t window,
                                                                   const ElementRect& window_rect) {
  const auto& p = element.props;
  if (!p.rect_present || p.rect.width <= 0 || p.rect.height <= 0) {
    return std::unexpected(
        AutomationFailure{"invalid", "Das Element hat keine sichtbare Fläche zum Klicken."});
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  const auto centre = [kMax](std::int32_t from, std::int32_t size) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{from} + size / 2, kMax));
  };
  // Window-relative by 32-bit wrap-around, as the gesture's plan takes it.
  const auto relative = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
  };
  ClickRequest click;
  click.window = window;
  click.x = relative(centre(p.rect.x, p.rect.width), window_rect.x);
  click.y = relative(centre(p.rect.y, p.rect.height), window_rect.y);
  return click;
}

AtspiResult<Json> perform_element_action(AtspiContext& ctx, const AccessibleElement& element,
                                         std::uint64_t handle, ElementActionKind kind,
                                         const std::optional<std::string>& value) {
  const ActionList actions = atspi_action_names(ctx, element);
  Json result = Json::object();
  AtspiResult<void> done;
  switch (kind) {
    case ElementActionKind::kInvoke:
      done =
          do_matching_action(ctx, element, actions, kind, {"click", "press", "activate", "jump"});
      break;
    case ElementActionKind::kSetValue:
      done = set_value(ctx, element, value);
      break;
    case ElementActionKind::kToggle: {
      done = do_matching_action(ctx, element, actions, kind, {"toggle", "click", "press"});
      if (!done) break;
      auto states = atspi_get_state(ctx.bus, element.ref());
      if (!states) return std::unexpected(std::move(states.error()));
      result["toggle_state"] = toggle_state_text(*states);
      break;
    }
    case ElementActionKind::kSelect: {
      auto selected = select(ctx, element, actions);
      if (!selected) return std::unexpected(std::move(selected.error()));
      result = std::move(*selected);
      break;
    }
    case ElementActionKind::kExpand:
    case ElementActionKind::kCollapse:
      done = expand_or_collapse(ctx, element, actions, kind);
      break;
    case ElementActionKind::kScrollIntoView:
      done = scroll_into_view(ctx, element);
      break;
    case ElementActionKind::kFocus:
      done = grab_focus(ctx, element);
      break;
    case ElementActionKind::kDefaultAction:
      if (actions.empty()) {
        done = std::unexpected(unsupported_action_error(kind));
      } else {
        done = atspi_do_action(ctx, element, 0);
      }
      break;
    case ElementActionKind::kClick:
      done = std::unexpected(AtspiError::other("click runs as a gesture"));
      break;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  result["element"] = fmt::format("e{}", handle);
  result["action"] = std::string(element_action_name(kind));
  result["done"] = true;
  return result;
}

void atspi_element_action(AtspiState& state, const ElementActionHooks& hooks,
                          std::int32_t connection_id, std::uint64_t handle, ElementActionKind kind,
                          const std::optional<std::string>& value) {
  auto resolved = resolve_element(state, connection_id, handle);
  if (!resolved) {
    hooks.reply(std::unexpected(resolved.error()));
    return;
  }
  const auto& windows = state.ctx.windows;
  const std::string title = windows.title ? windows.title(resolved->window) : std::string();
  const std::uint64_t sequence = hooks.log_action(
      connection_id, title, element_label(resolved->element), element_action_name(kind));
  const auto fail = [&](const AutomationFailure& failure) {
    hooks.complete(sequence, failure.message);
    hooks.reply(std::unexpected(failure));
  };
  if (kind == ElementActionKind::kClick) {
    const bool alive = windows.exists && windows.exists(resolved->window);
    const auto rect = alive && windows.rect ? windows.rect(resolved->window) : std::nullopt;
    if (!rect) return fail(AutomationFailure{"stale", window_gone_text(resolved->window)});
    auto click = element_click_point(resolved->element, resolved->window, *rect);
    if (!click) return fail(click.error());
    click->handle = handle;
    click->sequence = sequence;
    if (!hooks.start_click || !hooks.start_click(*click)) {
      LOG_WARN(kActionLogTarget, "The click of element e{} could not start", handle);
      return fail(AutomationFailure{"failed", "Der Klick ließ sich nicht starten."});
    }
    return;
  }
  auto outcome = perform_element_action(state.ctx, resolved->element, handle, kind, value);
  if (!outcome) return fail(atspi_failure(outcome.error(), handle));
  hooks.complete(sequence, std::nullopt);
  hooks.reply(*outcome);
}

nlohmann::json element_subtree_to_json(AtspiState& state, std::int32_t connection_id,
                                       const std::vector<TreeNode>& nodes, std::size_t index,
                                       const ElementRect& window_rect, std::uint64_t window,
                                       const std::optional<std::string>& root_id,
                                       std::chrono::steady_clock::time_point deadline,
                                       const base::Clock& clock) {
  const TreeNode& node = nodes.at(index);
  Json out = clock.now() < deadline ? element_json_with_text(state.ctx, node.element, window_rect)
                                    : element_to_json(node.element, window_rect);
  out["id"] =
      root_id ? *root_id : state.registries.registry_register(connection_id, node.element, window);
  out["child_count"] = node.child_count ? Json(*node.child_count) : Json(nullptr);
  if (node.children) {
    Json children = Json::array();
    for (const std::size_t child : *node.children) {
      children.push_back(element_subtree_to_json(state, connection_id, nodes, child, window_rect,
                                                 window, std::nullopt, deadline, clock));
    }
    out["children"] = std::move(children);
  }
  return out;
}

nlohmann::json json_string_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace libquorvane::internal_relay::ui_automation

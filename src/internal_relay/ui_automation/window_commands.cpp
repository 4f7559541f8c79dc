#include "src/internal_relay/ui_automation/window_commands.h"

#include <array>

namespace libquorvane::internal_relay::ui_automation {

std::string_view window_action_name(WindowAction action) {
  static constexpr std::array<std::string_view, 5> kNames{"focus", "minimize", "maximize",
                                                          "restore", "close"};
  return kNames[static_cast<std::size_t>(action)];
}

std::string_view window_mouse_label(std::uint32_t kind) {
  static constexpr std::array<std::string_view, 5> kLabels{"Klick", "Doppelklick", "Mausbewegung",
                                                           "Scrollen", "Ziehen"};
  return kind < kLabels.size() ? kLabels[kind] : std::string_view{};
}

std::optional<std::string> perform_window_action(std::uint64_t window, WindowAction action,
                                                 const Sleeper& sleep) {
  if (action == WindowAction::kFocus) return x11_activate_window(window, sleep);
  if (window > kMaxWindow || !x11_window_exists(window)) return window_gone_text(window);
  X11Session x;
  if (!x) return std::string(kWmRefusedText);
  const auto w = static_cast<xcb_window_t>(window);
  bool sent = false;
  switch (action) {
    case WindowAction::kMinimize:
      sent = x->send_client_message(w, "WM_CHANGE_STATE", {3, 0, 0, 0, 0});
      break;
    case WindowAction::kMaximize:
    case WindowAction::kRestore: {
      const std::uint32_t vert = x->intern_atom("_NET_WM_STATE_MAXIMIZED_VERT");
      const std::uint32_t horz = x->intern_atom("_NET_WM_STATE_MAXIMIZED_HORZ");
      const std::uint32_t how = action == WindowAction::kMaximize ? 1 : 0;
      sent = x->send_client_message(w, "_NET_WM_STATE", {how, vert, horz, 2, 0});
      if (sent && action == WindowAction::kRestore) {
        sent = x->send_client_message(w, "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0});
      }
      break;
    }
    case WindowAction::kClose:
      sent = x->send_client_message(w, "_NET_CLOSE_WINDOW", {0, 2, 0, 0, 0});
      break;
    case WindowAction::kFocus:
      break;
  }
  if (!sent) return std::string(kWmRefusedText);
  return std::nullopt;
}

nlohmann::json window_action_result(std::uint64_t window, WindowAction action) {
  return {{"action", window_action_name(action)},
          {"done", true},
          {"window", "w" + std::to_string(window)}};
}

std::string window_activity_source(std::string_view title) {
  if (title.empty()) return "Fenster ohne Titel";
  return "Fenster „" + std::string(title) + "“";
}

std::string window_activity_action(WindowAction action) {
  return "Fenster " + std::string(window_action_name(action));
}

std::string window_mouse_activity_action(std::uint32_t kind, std::int32_t x, std::int32_t y) {
  return std::string(window_mouse_label(kind)) + " bei " + std::to_string(x) + ", " +
         std::to_string(y) + " im Fenster";
}

}  // namespace libquorvane::internal_relay::ui_automation

#pragma once

// What `window_action` asks of the window manager, and the names and labels that the window
// commands report and log.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {

enum class WindowAction { kFocus = 0, kMinimize = 1, kMaximize = 2, kRestore = 3, kClose = 4 };

// "focus", "minimize", "maximize", "restore", "close".
std::string_view window_action_name(WindowAction action);
// "Klick", "Doppelklick", "Mausbewegung", "Scrollen", "Ziehen" by the gesture's number.
std::string_view window_mouse_label(std::uint32_t kind);

// The action done (the failure text when it was not). Done means sent: the window manager may
// still ignore it; focus alone waits for the window to become active.
std::optional<std::string> perform_window_action(std::uint64_t window, WindowAction action,
                                                 const Sleeper& sleep = real_sleep);

// {"action", "done": true, "window"}.
nlohmann::json window_action_result(std::uint64_t window, WindowAction action);

// The activity entry's source ("Fenster „{}“" or "Fenster ohne Titel") and action ("Fenster {}").
std::string window_activity_source(std::string_view title);
std::string window_activity_action(WindowAction action);
// "{} bei {}, {} im Fenster".
std::string window_mouse_activity_action(std::uint32_t kind, std::int32_t x, std::int32_t y);

}  // namespace libquorvane::internal_relay::ui_automation

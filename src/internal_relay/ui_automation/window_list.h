#pragma once

// The user's top-level windows as the window manager lists them, the process names behind them
// and a window's JSON record.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {

struct WindowInfo {
  std::uint64_t window_id = 0;
  std::string title;
  std::string class_name;  // "class"
  Rect rect;
  std::string state;  // "minimized", "maximized" or "normal"
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> owner;
  bool foreground = false;
};

using ProcessNameCache = std::map<std::uint32_t, std::string>;

// Topmost first; empty without an X server.
std::vector<WindowInfo> x11_list_windows();

// The class part of "WM_CLASS" (instance NUL class NUL); empty without a zero byte.
std::string wm_class_name(const std::vector<std::uint8_t>& bytes);

// The program's file name from /proc (never a shell); empty when the process is gone, even when
// it ends while its name is read.
std::string process_name_of_pid(std::uint32_t pid, const std::string& proc_root = "/proc");
bool process_filter_matches(std::string_view filter, std::uint32_t pid, std::string_view name);

// Full Unicode lowercasing of UTF-8 text (invalid bytes replaced first).
std::string lowercase_text(std::string_view text);

// What the accessibility layer found for a window (its `atspi_window_root` and child listing).
struct UiTreeStatus {
  std::string ui_tree = "empty";  // "available", "empty" or "blocked"
  std::string framework;
};

nlohmann::json window_json(const WindowInfo& window, const std::vector<Rect>& displays,
                           ProcessNameCache& names, const UiTreeStatus& ui_tree);

}  // namespace libquorvane::internal_relay::ui_automation

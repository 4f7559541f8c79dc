#pragma once

// Pointer gestures inside one window: the plan of timed events, the check that every point where
// a button goes down or up (and the start) really belongs to the window, and the sending.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/message.pb.h"
#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {

enum class GestureKind { kClick = 0, kDoubleClick = 1, kMove = 2, kScroll = 3, kDrag = 4 };

struct GestureRequest {
  std::uint64_t window = 0;
  GestureKind kind = GestureKind::kClick;
  std::int32_t x = 0, y = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> end;
  std::uint32_t button = 1;
  std::int32_t horizontal_steps = 0, vertical_steps = 0;
  std::uint64_t duration_ms = 0;
  bool ctrl = false, alt = false, shift = false, win = false;
};

inline constexpr std::uint32_t kMaskMove = 0;
inline constexpr std::uint32_t kMaskWheel = 3;
constexpr std::uint32_t mask_down(std::uint32_t button) { return button * 8 + 1; }
constexpr std::uint32_t mask_up(std::uint32_t button) { return button * 8 + 2; }

struct GestureStep {
  std::uint64_t delay_ms = 0;
  std::uint32_t mask = 0;
  std::int32_t x = 0, y = 0;
  bool operator==(const GestureStep&) const = default;
};

// The steps relative to the window's frame (no X11).
std::vector<GestureStep> plan_gesture(const GestureRequest& gesture);

// The step in desktop coordinates, or the "Der Punkt" text.
std::variant<GestureStep, std::string> step_to_desktop(const GestureStep& step, const Rect& frame);

// The steps in desktop coordinates, or the refusal text; activates the window once when another
// program's window covers a point.
std::variant<std::vector<GestureStep>, std::string> gesture_hit_test(
    const GestureRequest& gesture, const Sleeper& sleep = real_sleep);

// The connection's input operation (`inject_automation_mouse_event`).
using MouseInjector = std::function<void(const vqz::MouseEvent&)>;

std::vector<vqz::ControlKey> gesture_modifiers(const GestureRequest& gesture);
void run_gesture_steps(const std::vector<GestureStep>& steps,
                       const std::vector<vqz::ControlKey>& modifiers, const MouseInjector& inject,
                       const Sleeper& sleep = real_sleep);

// What a gesture thread ends with: the failure text, or success with its result object. The
// caller completes the activity entry and answers the agent from it.
struct GestureOutcome {
  std::optional<std::string> failure;
  nlohmann::json result;
};

struct GestureJob {
  GestureRequest gesture;
  std::optional<std::uint64_t> element;  // set for an element's click
  MouseInjector inject;
  // The input right read again just before the first event; lost: "denied", nothing sent.
  std::function<bool()> input_allowed;
  Sleeper sleep = real_sleep;
};

struct GestureResult {
  GestureOutcome outcome;
  bool denied = false;
};

// The body of both gesture threads (`run_window_gesture`, `run_element_click_gesture`).
GestureResult run_gesture(const GestureJob& job);

inline constexpr std::string_view kCoveredText =
    "Der Zielpunkt gehört nicht zu diesem Fenster, weil ein anderes Fenster darüber liegt. Holen "
    "Sie das Fenster mit win_window_action nach vorn oder prüfen Sie es mit "
    "win_window_screenshot.";

}  // namespace libquorvane::internal_relay::ui_automation

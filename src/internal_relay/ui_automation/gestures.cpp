/*
 * Turns a gesture request into a timed list of pointer events, checks that list against the X11
 * window, and only then sends it. run_gesture drives this: gesture_hit_test plans the steps in
 * frame coordinates, shifts each one to the desktop and returns either the finished list or a
 * refusal text. Since the whole list is checked before the first event goes out, a refused gesture
 * sends nothing. run_gesture_steps then sleeps and injects on the calling thread, so a long drag
 * occupies that thread for its full duration.
 */
#include "src/internal_relay/ui_automation/gestures.h"

#include <limits>

namespace libquorvane::internal_relay::ui_automation {

namespace {

// Point i of n on the line between two coordinates; n must not be zero. The difference is taken in
// 64 bits because it can exceed 32, and multiplying before dividing makes i == n land exactly on
// the end. From 10 to 110, step 2 of 5 gives 10 + 200 / 5 = 50.
std::int32_t between(std::int32_t from, std::int32_t to, std::uint64_t i, std::uint64_t n) {
  const std::int64_t delta = std::int64_t{to} - from;
  return static_cast<std::int32_t>(from + delta * static_cast<std::int64_t>(i) /
                                              static_cast<std::int64_t>(n));
}

bool is_button(std::uint32_t mask) { return mask != kMaskMove && mask != kMaskWheel; }

}  // namespace

// The first step is a move to the start with no delay; gesture_hit_test relies on it being there,
// as it takes the start from steps.front().
std::vector<GestureStep> plan_gesture(const GestureRequest& s) {
  const std::uint32_t down = mask_down(s.button);
  const std::uint32_t up = mask_up(s.button);
  std::vector<GestureStep> steps{{0, kMaskMove, s.x, s.y}};
  switch (s.kind) {
    case GestureKind::kClick:
      steps.push_back({30, down, s.x, s.y});
      steps.push_back({40, up, s.x, s.y});
      break;
    case GestureKind::kDoubleClick:
      steps.push_back({30, down, s.x, s.y});
      steps.push_back({40, up, s.x, s.y});
      steps.push_back({80, down, s.x, s.y});
      steps.push_back({40, up, s.x, s.y});
      break;
    case GestureKind::kMove:
      break;
    case GestureKind::kScroll:
      // A wheel step carries amounts in x and y, not a position. The sign is turned, so 3 vertical
      // steps become -3, and the lowest 32-bit value becomes the highest instead of overflowing.
      steps.push_back({30, kMaskWheel, saturating_sub(0, s.horizontal_steps),
                       saturating_sub(0, s.vertical_steps)});
      break;
    case GestureKind::kDrag: {
      // A drag without an end presses and releases at its start.
      const auto [ex, ey] = s.end.value_or(std::pair{s.x, s.y});
      steps.push_back({30, down, s.x, s.y});
      // About one move per 20 ms, and at least one so that the divisions below have a divisor. 130
      // ms gives 6 moves of 21 ms; the 4 ms left over are dropped.
      const std::uint64_t n = std::max<std::uint64_t>(s.duration_ms / 20, 1);
      const std::uint64_t each = s.duration_ms / n;
      for (std::uint64_t i = 1; i <= n; ++i) {
        steps.push_back({each, kMaskMove, between(s.x, ex, i, n), between(s.y, ey, i, n)});
      }
      steps.push_back({20, up, ex, ey});
      break;
    }
  }
  return steps;
}

std::variant<GestureStep, std::string> step_to_desktop(const GestureStep& step, const Rect& frame) {
  // Wheel amounts must pass untouched: shifted by the frame's origin they would scroll by the
  // wrong distance.
  if (step.mask == kMaskWheel) return step;
  const std::int64_t dx = std::int64_t{frame.x} + step.x;
  const std::int64_t dy = std::int64_t{frame.y} + step.y;
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  // The far edges are exclusive: a frame 200 wide takes x from 0 to 199. The desktop sums are
  // checked in 64 bits so that the casts below cannot change a value.
  if (step.x < 0 || step.x >= frame.width || step.y < 0 || step.y >= frame.height || dx < lo ||
      dx > hi || dy < lo || dy > hi) {
    return "Der Punkt " + std::to_string(step.x) + ", " + std::to_string(step.y) +
           " liegt außerhalb des Fensters mit " + std::to_string(frame.width) + " mal " +
           std::to_string(frame.height) + " Bildpunkten.";
  }
  GestureStep out = step;
  out.x = static_cast<std::int32_t>(dx);
  out.y = static_cast<std::int32_t>(dy);
  return out;
}

std::variant<std::vector<GestureStep>, std::string> gesture_hit_test(const GestureRequest& gesture,
                                                                     const Sleeper& sleep) {
  if (!x11_window_exists(gesture.window)) return window_gone_text(gesture.window);
  const auto frame = x11_window_frame_rect(gesture.window);
  if (!frame) return window_gone_text(gesture.window);
  std::vector<GestureStep> steps;
  for (const GestureStep& step : plan_gesture(gesture)) {
    auto desktop = step_to_desktop(step, *frame);
    if (auto* text = std::get_if<std::string>(&desktop)) return std::move(*text);
    steps.push_back(std::get<GestureStep>(desktop));
  }
  std::vector<Point> points;
  for (const GestureStep& step : steps) {
    // Only presses and releases are tested for covering windows; the moves of a drag between them
    // may cross another window.
    if (is_button(step.mask)) points.push_back({step.x, step.y});
  }
  const Point start{steps.front().x, steps.front().y};
  // Moves and scrolls have no button step, so their start stands in for one.
  if (points.empty()) points.push_back(start);
  points.push_back(start);
  if (!x11_points_obstructed(points, gesture.window)) return steps;
  // Activation may raise the window above the one covering it, so the same points are tested once
  // more before giving up.
  if (auto error = x11_activate_window(gesture.window, sleep)) return std::move(*error);
  if (!x11_points_obstructed(points, gesture.window)) return steps;
  return std::string(kCoveredText);
}

// The order of the keys is fixed, and the tests compare it.
std::vector<vqz::ControlKey> gesture_modifiers(const GestureRequest& s) {
  std::vector<vqz::ControlKey> out;
  if (s.ctrl) out.push_back(vqz::ControlKey::Control);
  if (s.alt) out.push_back(vqz::ControlKey::Alt);
  if (s.shift) out.push_back(vqz::ControlKey::Shift);
  if (s.win) out.push_back(vqz::ControlKey::Meta);
  return out;
}

void run_gesture_steps(const std::vector<GestureStep>& steps,
                       const std::vector<vqz::ControlKey>& modifiers, const MouseInjector& inject,
                       const Sleeper& sleep) {
  for (const GestureStep& step : steps) {
    // The delay belongs before its event, so the 40 ms of a click's release is how long the button
    // stays down.
    if (step.delay_ms != 0) sleep(std::chrono::milliseconds(step.delay_ms));
    vqz::MouseEvent event;
    event.mask = static_cast<std::int32_t>(step.mask);
    event.x = step.x;
    event.y = step.y;
    event.modifiers = modifiers;
    inject(event);
  }
}

GestureResult run_gesture(const GestureJob& job) {
  auto checked = gesture_hit_test(job.gesture, job.sleep);
  if (auto* text = std::get_if<std::string>(&checked)) {
    return {GestureOutcome{std::move(*text), {}}, false};
  }
  // Asked after the hit test because activating the window can take time, in which the right may
  // be lost. An empty function counts as allowed. A denial carries no failure text, only the flag.
  if (job.input_allowed && !job.input_allowed()) return {GestureOutcome{}, true};
  run_gesture_steps(std::get<std::vector<GestureStep>>(checked), gesture_modifiers(job.gesture),
                    job.inject, job.sleep);
  nlohmann::json result;
  // A job for element 7 answers with "e7"; without an element the answer names the window, as in
  // "w5".
  if (job.element) {
    result = {{"action", "click"}, {"done", true}, {"element", "e" + std::to_string(*job.element)}};
  } else {
    result = {{"sent", true}, {"window", "w" + std::to_string(job.gesture.window)}};
  }
  return {GestureOutcome{std::nullopt, std::move(result)}, false};
}

}  // namespace libquorvane::internal_relay::ui_automation

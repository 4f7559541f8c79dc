#pragma once

// An X client that watches input: a focused full-screen window of its own on a display, which
// records the key and button events that reach it, and reads the pointer and the key mapping.
// Fake input passes through the server's input queue, so the reads wait for what they expect.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct XInputEvent {
  std::uint8_t type = 0;    // XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE
  std::uint8_t detail = 0;  // the key code or the button
  // The first keysym of a key event's key code, read when the event was taken.
  std::uint32_t keysym = 0;
  std::uint16_t state = 0;  // modifiers and buttons held
  // When the event was taken off the connection (this process's clock).
  std::chrono::steady_clock::time_point taken;
};

class XInputWatcher {
 public:
  // Connects to `display` (with the process's XAUTHORITY), maps the window and gives it the focus;
  // ok() tells whether that worked.
  explicit XInputWatcher(const std::string& display);
  ~XInputWatcher();
  XInputWatcher(const XInputWatcher&) = delete;
  XInputWatcher& operator=(const XInputWatcher&) = delete;

  bool ok() const { return window_ != 0; }
  // Gives the focus to the window again (after another client took it).
  void focus();

  // What arrived so far, waiting up to `limit` until there are at least `at_least` events.
  std::vector<XInputEvent> drain(std::size_t at_least = 0,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The first event for which `match` holds, waiting up to `limit`; events before it are
  // dropped, those after it are kept for the next read.
  template <class Match>
  std::optional<XInputEvent> wait_for(Match match, std::chrono::milliseconds limit);
  // Takes what the connection holds without waiting.
  void poll_into(std::vector<XInputEvent>& seen);

  std::uint32_t keysym_of(std::uint8_t keycode);
  std::pair<int, int> pointer();
  // The buttons the server reports down (the Button1 to Button5 bits of the pointer's state).
  std::uint16_t buttons_down();
  // A round trip to the server: everything it had sent before is on the connection.
  void sync();

 private:
  bool wait_readable(std::chrono::steady_clock::time_point until);

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  std::vector<XInputEvent> kept_;
};

template <class Match>
std::optional<XInputEvent> XInputWatcher::wait_for(Match match, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<XInputEvent> seen = std::move(kept_);
    kept_.clear();
    poll_into(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (match(seen[i])) {
        kept_.assign(seen.begin() + static_cast<std::ptrdiff_t>(i) + 1, seen.end());
        return seen[i];
      }
    }
    if (!wait_readable(until)) return std::nullopt;
  }
}

}  // namespace test_support

/*
 * Covers a display with an input window that takes the focus, and turns the key and button events
 * reaching it into XInputEvent records. Reads alternate between poll_into, which empties the
 * connection into a vector, and wait_readable, which sleeps briefly until the deadline. Events
 * that an earlier wait_for left in kept_ come out ahead of new ones. Pointer, button and key
 * mapping queries are separate round trips with a fixed value for a missing reply.
 */
#include "tests/support/x_input_watcher.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

namespace test_support {

// window_ is set only after the server has confirmed the window, so a failed connection or a
// refused window leaves it 0 and ok() false.
XInputWatcher::XInputWatcher(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_)) return;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  const xcb_window_t window = xcb_generate_id(c_);
  // The values follow the order of the mask bits, override-redirect before the event mask.
  // Override-redirect keeps a window manager from framing or moving the window.
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                         XCB_EVENT_MASK_BUTTON_PRESS |
                                         XCB_EVENT_MASK_BUTTON_RELEASE};
  xcb_generic_error_t* error = xcb_request_check(
      c_, xcb_create_window_checked(c_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0,
                                    screen_->width_in_pixels, screen_->height_in_pixels, 0,
                                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
  if (error != nullptr) {
    std::free(error);
    return;
  }
  window_ = window;
  xcb_map_window(c_, window_);
  sync();
  focus();
}

XInputWatcher::~XInputWatcher() { xcb_disconnect(c_); }

void XInputWatcher::focus() {
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  sync();
}

void XInputWatcher::sync() {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void XInputWatcher::poll_into(std::vector<XInputEvent>& seen) {
  if (xcb_connection_has_error(c_)) return;
  sync();
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    // The top bit marks events sent by another client, so it is masked off before the type is
    // compared.
    const std::uint8_t type = e->response_type & 0x7F;
    // The four types are the consecutive numbers 2 to 5; errors, with type 0, drop out here.
    // Button events share the layout of key events, so one cast serves both.
    if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      XInputEvent s{type, k->detail, 0, k->state, std::chrono::steady_clock::now()};
      if (type <= XCB_KEY_RELEASE) s.keysym = keysym_of(k->detail);
      seen.push_back(s);
    }
    std::free(e);
  }
}

// True means that the deadline has not passed, not that data came: the caller polls again either
// way.
bool XInputWatcher::wait_readable(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= until || xcb_connection_has_error(c_)) return false;
  // Events come on the connection's socket; a short bound keeps a missed wake-up harmless.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
  // The cast to milliseconds rounds down, so 0.4 ms left becomes 0; adding 1 makes that a short
  // sleep instead of a busy loop.
  pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 10)));
  return true;
}

std::vector<XInputEvent> XInputWatcher::drain(std::size_t at_least,
                                              std::chrono::milliseconds limit) {
  std::vector<XInputEvent> seen = std::move(kept_);
  kept_.clear();
  const auto until = std::chrono::steady_clock::now() + limit;
  // The body runs before the time is checked, so even a zero limit collects what is already there.
  do {
    poll_into(seen);
    if (seen.size() >= at_least) break;
  } while (wait_readable(until));
  return seen;
}

std::uint32_t XInputWatcher::keysym_of(std::uint8_t code) {
  auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, code, 1), nullptr);
  std::uint32_t sym =
      reply && reply->keysyms_per_keycode ? xcb_get_keyboard_mapping_keysyms(reply)[0] : 0;
  std::free(reply);
  return sym;
}

std::pair<int, int> XInputWatcher::pointer() {
  auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
  if (reply == nullptr) return {-1, -1};
  std::pair<int, int> at{reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

std::uint16_t XInputWatcher::buttons_down() {
  auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
  // A real answer is at most 0x1F00, so 0xFFFF cannot be mistaken for one, nor for "no button
  // down".
  if (reply == nullptr) return 0xFFFF;
  const std::uint16_t down =
      reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                     XCB_BUTTON_MASK_5);
  std::free(reply);
  return down;
}

}  // namespace test_support

#pragma once

// A test's own X client: a full-screen desktop window in one colour below everything a test
// starts, which logs its button presses, and the root's pixels and stacking read back. Header
// only: its tests link xcb themselves.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "libs/base/result.h"
#include "tests/support/child_process.h"

namespace test_support {

inline constexpr std::uint32_t kDesktop = 0x336699;

// The pixel at (x, y) of `window` as RGB (on the root, what the screen shows there);
// 0xFFFFFFFF when it cannot be read.
inline std::uint32_t window_pixel(xcb_connection_t* c, xcb_window_t window, int x, int y) {
  auto* image = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), 1, 1, ~0u),
      nullptr);
  if (!image) return 0xFFFFFFFF;
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_image_data(image), 4);
  std::free(image);
  return value & 0xFFFFFF;
}

class Desktop {
 public:
  Desktop() : c_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {kDesktop, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0,
                      screen_->width_in_pixels, screen_->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    sync();
  }
  ~Desktop() { xcb_disconnect(c_); }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c() { return c_; }
  xcb_window_t root() const { return screen_->root; }

  std::uint32_t pixel(int x, int y) { return window_pixel(c_, screen_->root, x, y); }
  bool pressed() {
    bool seen = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      seen = seen || (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
      std::free(event);
    }
    return seen;
  }
  // xcompmgr on this display, once it owns the compositing selection of screen 0 (10 s at most).
  base::Result<ChildProcess> start_compositor() {
    auto pid = base::spawn_process({"xcompmgr"});
    if (!pid) return std::unexpected(pid.error());
    ChildProcess compositor(*pid);
    const xcb_atom_t cm = atom("_NET_WM_CM_S0");
    for (int i = 0; i < 500; ++i) {
      auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, cm), nullptr);
      const bool owned = owner && owner->owner != 0;
      std::free(owner);
      if (owned) return compositor;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return base::make_error("xcompmgr did not take the compositing selection");
  }
  xcb_atom_t atom(std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }
  // The windows on the root, bottom first.
  std::vector<xcb_window_t> stack() {
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, screen_->root), nullptr);
    std::vector<xcb_window_t> children(xcb_query_tree_children(tree),
                                       xcb_query_tree_children(tree) + tree->children_len);
    std::free(tree);
    return children;
  }
  bool is_dock(xcb_window_t w) {
    auto* prop = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 0, 4), nullptr);
    const bool dock =
        prop && xcb_get_property_value_length(prop) == 4 &&
        *static_cast<xcb_atom_t*>(xcb_get_property_value(prop)) == atom("_NET_WM_WINDOW_TYPE_DOCK");
    std::free(prop);
    return dock;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t window_;
};

}  // namespace test_support

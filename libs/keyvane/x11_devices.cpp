#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

#include "libs/keyvane/keyvane.h"
#include "libs/keyvane/xtest_keyboard.h"
#include "libs/vqz_common/log/log.h"
#include "libs/xdo_loader/xdo_loader.h"

namespace keyvane {
namespace {

constexpr const char* kXdoTarget = "keyvane::linux::xdo";
constexpr int kNeededButtons = 9;

// Warns when the pointer has too few buttons for back and forward; changes nothing.
void check_pointer_buttons() {
  if (std::getenv("DISPLAY") == nullptr) return;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    LOG_WARN(kXdoTarget, "XOpenDisplay failed, cannot check button map");
    return;
  }
  xcb_get_pointer_mapping_reply_t* reply =
      xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr);
  const int n = reply == nullptr ? -1 : reply->map_len;
  std::free(reply);
  xcb_disconnect(c);
  if (n < 0) {
    LOG_WARN(kXdoTarget, "XGetPointerMapping failed (returned {})", n);
  } else if (n < kNeededButtons) {
    LOG_WARN(kXdoTarget,
             "X11 pointer has only {} buttons (need {}); back/forward side buttons may not work "
             "until a device with more buttons is added",
             n, kNeededButtons);
  } else {
    LOG_INFO(kXdoTarget, "X11 pointer has {} buttons, side buttons supported", n);
  }
}

class RealX11Devices final : public X11Devices {
 public:
  explicit RealX11Devices(bool with_xtest) {
    if (with_xtest) {
      xtest_ = XTestKeyboard::open();
      if (!xtest_) {
        std::fputs("kbd context error\n", stdout);
        std::fflush(stdout);
      }
    }
    xdo_ = xdo_loader::xdo_new(nullptr);
    if (xdo_ == nullptr) {
      LOG_WARN(kXdoTarget, "Failed to create xdo context, xdo functions will be disabled");
    } else {
      LOG_INFO(kXdoTarget, "xdo context created successfully");
      check_pointer_buttons();
    }
  }
  ~RealX11Devices() override {
    if (xdo_ != nullptr) xdo_loader::xdo_free(xdo_);
  }

  bool has_xtest() const override { return xtest_ != nullptr; }
  bool xtest_keycode(std::uint8_t keycode, bool down) override {
    return xtest_ && xtest_->key(keycode, down);
  }
  bool xtest_character(char32_t c, bool down) override {
    return xtest_ && xtest_->character(c, down);
  }
  void clear_remapped_keycodes() override {
    if (xtest_) xtest_->clear_bindings();
  }

  bool has_xdo() const override { return xdo_ != nullptr; }
  void xdo_keysequence(const char* name, bool down, std::uint32_t delay) override {
    if (down) {
      xdo_loader::xdo_send_keysequence_window_down(xdo_, 0, name, delay);
    } else {
      xdo_loader::xdo_send_keysequence_window_up(xdo_, 0, name, delay);
    }
  }
  void xdo_enter_text(const char* text, std::uint32_t delay) override {
    xdo_loader::xdo_enter_text_window(xdo_, 0, text, delay);
  }
  void xdo_move_mouse(std::int32_t x, std::int32_t y) override {
    xdo_loader::xdo_move_mouse(xdo_, x, y, 0);
  }
  void xdo_move_mouse_relative(std::int32_t dx, std::int32_t dy) override {
    xdo_loader::xdo_move_mouse_relative(xdo_, dx, dy);
  }
  void xdo_mouse_down(int button) override {
    xdo_loader::xdo_mouse_down(xdo_, 0, button);
    settle_buttons();
  }
  void xdo_mouse_up(int button) override {
    xdo_loader::xdo_mouse_up(xdo_, 0, button);
    settle_buttons();
  }
  void xdo_click(int button) override {
    xdo_loader::xdo_click_window(xdo_, 0, button);
    settle_buttons();
  }
  unsigned int xdo_input_state() override { return xdo_loader::xdo_get_input_state(xdo_); }

 private:
  // The buttons go through xdo's connection, the keys through the keyboard's own: the X server
  // keeps no order between two connections, so a modifier let go right after a press could
  // overtake the button (a control-click arriving as a plain click). A round trip on xdo's
  // connection (a pointer query) makes the button the server's before the next key is sent.
  void settle_buttons() {
    int x = 0, y = 0, screen = 0;
    (void)xdo_loader::xdo_get_mouse_location(xdo_, &x, &y, &screen);
  }

  std::unique_ptr<XTestKeyboard> xtest_;
  xdo_loader::xdo_t* xdo_ = nullptr;
};

}  // namespace

std::unique_ptr<X11Devices> x11_devices_new(bool with_xtest) {
  return std::make_unique<RealX11Devices>(with_xtest);
}

}  // namespace keyvane

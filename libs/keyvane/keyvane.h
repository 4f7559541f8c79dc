#pragma once

// The program's input-simulation library: presses and releases keys, types text, moves the
// pointer, presses buttons and turns the wheel on the local desktop. On X11 it drives an XTest
// keyboard context and the run-time loaded libxdo; in custom mode (Wayland) every keyboard and
// mouse operation goes to the installed custom keyboard and custom mouse. An instance is not
// locked internally: callers serialise all calls on one instance.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/keyvane/key.h"

namespace keyvane {

// A keyboard that takes the operations when the instance is not in X11 mode (the uinput client,
// the portal input). Typed access to the concrete keyboard is a dynamic_cast.
class CustomKeyboard {
 public:
  virtual ~CustomKeyboard() = default;
  virtual void key_sequence(std::string_view text) = 0;
  virtual base::Result<void> key_down(const Key& key) = 0;
  virtual void key_up(const Key& key) = 0;
  virtual void key_click(const Key& key) = 0;
  virtual bool get_key_state(const Key& key) = 0;
};

// A mouse that takes the operations when the instance is not in X11 mode.
class CustomMouse {
 public:
  virtual ~CustomMouse() = default;
  virtual void mouse_move_to(std::int32_t x, std::int32_t y) = 0;
  virtual void mouse_move_relative(std::int32_t dx, std::int32_t dy) = 0;
  virtual base::Result<void> mouse_down(MouseButton button) = 0;
  virtual void mouse_up(MouseButton button) = 0;
  virtual void mouse_click(MouseButton button) = 0;
  virtual void mouse_scroll_x(std::int32_t steps) = 0;
  virtual void mouse_scroll_y(std::int32_t steps) = 0;
};

// What X11 mode drives: the XTest keyboard context and the libxdo context. The real one
// (`x11_devices_new`) talks to the X server; tests hand in a recording one.
class X11Devices {
 public:
  virtual ~X11Devices() = default;

  // ---- the XTest keyboard context ----
  virtual bool has_xtest() const = 0;
  // One fake key event of `keycode` and a sync; false when the server rejected it.
  virtual bool xtest_keycode(std::uint8_t keycode, bool down) = 0;
  // Presses or releases a character through the context (modifiers, spare key codes); false
  // when it cannot be typed.
  virtual bool xtest_character(char32_t c, bool down) = 0;
  // Gives every spare key code the context bound back (no symbol) and forgets the bindings.
  virtual void clear_remapped_keycodes() = 0;

  // ---- libxdo (each does nothing without a context) ----
  virtual bool has_xdo() const = 0;
  virtual void xdo_keysequence(const char* keysym_name, bool down, std::uint32_t delay_us) = 0;
  virtual void xdo_enter_text(const char* text, std::uint32_t delay_us) = 0;
  virtual void xdo_move_mouse(std::int32_t x, std::int32_t y) = 0;
  virtual void xdo_move_mouse_relative(std::int32_t dx, std::int32_t dy) = 0;
  virtual void xdo_mouse_down(int button) = 0;
  virtual void xdo_mouse_up(int button) = 0;
  virtual void xdo_click(int button) = 0;
  // The modifier mask of xdo_get_input_state; 0 without it.
  virtual unsigned int xdo_input_state() = 0;
};

// The real devices of the default display: the XTest context ("kbd context error" on standard
// output when it cannot be made, unless `with_xtest` is false), the libxdo context with its
// messages, and the pointer button check.
std::unique_ptr<X11Devices> x11_devices_new(bool with_xtest);

inline constexpr std::uint32_t DEFAULT_DELAY = 12000;

// Where the lock-key LEDs are read in custom mode without a custom keyboard.
struct LedFiles {
  std::string capslock = "/sys/class/leds/input1::capslock/brightness";
  std::string numlock = "/sys/class/leds/input1::numlock/brightness";
};

class Keyvane {
 public:
  // X11 mode unless `display_server` is exactly "wayland"; the real X11 devices are created.
  explicit Keyvane(std::string_view display_server);
  // The platform's answer (base::platform::linux::detect_display_server).
  Keyvane();
  // X11 mode over the given devices (tests), or custom mode when `devices` is null.
  Keyvane(std::unique_ptr<X11Devices> devices, LedFiles leds);
  ~Keyvane();
  Keyvane(const Keyvane&) = delete;
  Keyvane& operator=(const Keyvane&) = delete;

  // True while the X11 mechanisms are in use; cleared by the server start before it installs the
  // custom devices. There is no way back.
  bool is_x11 = true;

  void set_custom_keyboard(std::unique_ptr<CustomKeyboard> keyboard);
  void set_custom_mouse(std::unique_ptr<CustomMouse> mouse);
  CustomKeyboard* custom_keyboard() const { return custom_keyboard_.get(); }
  CustomMouse* custom_mouse() const { return custom_mouse_.get(); }
  // The X11 devices (on Wayland without the XTest context); null over a custom-mode test.
  X11Devices* x11_devices() const { return devices_.get(); }

  base::Result<void> key_down(const Key& key);
  void key_up(const Key& key);
  void key_click(const Key& key);
  void key_sequence(std::string_view text);
  bool get_key_state(const Key& key);
  // The states of several keys at one moment, in the order given: in X11 mode one query of the
  // display server answers them all (each get_key_state call is a query of its own).
  std::vector<bool> get_key_states(std::span<const Key> keys);

  void mouse_move_to(std::int32_t x, std::int32_t y);
  void mouse_move_relative(std::int32_t dx, std::int32_t dy);
  base::Result<void> mouse_down(MouseButton button);
  void mouse_up(MouseButton button);
  void mouse_click(MouseButton button);
  void mouse_scroll_x(std::int32_t steps);
  void mouse_scroll_y(std::int32_t steps);

  // The most clicks one wheel call sends in X11 mode; larger step counts are clamped to it.
  static constexpr std::int32_t kMaxScrollClicks = 64;

 private:
  bool xtest_press(const Key& key, bool down);
  void xdo_key(const Key& key, bool down);

  std::unique_ptr<X11Devices> devices_;
  LedFiles leds_;
  std::unique_ptr<CustomKeyboard> custom_keyboard_;
  std::unique_ptr<CustomMouse> custom_mouse_;
};

}  // namespace keyvane

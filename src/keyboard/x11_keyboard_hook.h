#pragma once

// The global keyboard hook on X11: a thread of its own with an input-only window that takes the
// keyboard with XGrabKeyboard while the grab is on. Every key event of the grab becomes a hook
// event (the key from the X key code, the text from the input method, dead keys marked) for the
// callback. Grab commands may come from any thread; the hook's thread carries them out.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/result.h"
#include "src/keyboard/keyboard.h"
#include "src/keyboard/keyboard_modes.h"

namespace libquorvane::keyboard {

class X11KeyboardHook final : public GrabHook {
 public:
  // Returns the event for the system, or none when it is swallowed.
  using Callback = std::function<std::optional<HookEvent>(const HookEvent&)>;

  // Opens the display (DISPLAY when `display` is empty) and starts the hook's thread.
  static base::Result<std::shared_ptr<X11KeyboardHook>> start(Callback callback,
                                                              std::string display = {});
  ~X11KeyboardHook() override;
  X11KeyboardHook(const X11KeyboardHook&) = delete;
  X11KeyboardHook& operator=(const X11KeyboardHook&) = delete;

  void send_grab_command(GrabCommand command) override;
  // Whether the keyboard is grabbed now (after the hook's thread carried out the last command).
  bool grabbed() const;
  // Waits until every command sent before has been carried out (tests).
  void sync();

  struct State;

 private:
  X11KeyboardHook() = default;
  std::shared_ptr<State> state_;
};

// Presses or releases an X key code through XTest on the display (DISPLAY when empty).
base::Result<void> hook_simulate(std::uint8_t x_keycode, bool down,
                                 const std::string& display = {});

// Starts the hook for `keyboard`, whose grab commands go through `slot`; an error is logged and
// the keyboard is then never grabbed. The caller keeps the hook (and `keyboard`) alive.
base::Result<std::shared_ptr<X11KeyboardHook>> start_grab_listener(Keyboard& keyboard,
                                                                   GrabHookSlot& slot);

}  // namespace libquorvane::keyboard

#pragma once

// Input through the desktop portal's RemoteDesktop session on Wayland: a keyboard and a mouse
// that the input library forwards to in custom mode, each operation one portal notification on
// the portal session's bus connection, and `setup_rdp_input`, which installs both once a portal
// session exists.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/result.h"
#include "libs/keyvane/keyvane.h"
#include "libs/pixora/src/wayland/portal.h"

namespace pixora::common {
struct RdpSessionInfo;
}

namespace libquorvane::server::rdp_input {

// The RemoteDesktop notifications of one portal session (the session handle and an empty options
// dictionary come first in each call); each waits at most a second for its reply.
class RdpNotifier {
 public:
  RdpNotifier(pixora::wayland::SharedConnection connection, std::string session_handle);
  base::Result<void> pointer_motion_absolute(std::uint32_t stream, double x, double y);
  base::Result<void> pointer_motion(double dx, double dy);
  base::Result<void> pointer_button(std::int32_t button, std::uint32_t state);
  base::Result<void> pointer_axis(double dx, double dy);
  base::Result<void> keyboard_keycode(std::int32_t keycode, std::uint32_t state);
  base::Result<void> keyboard_keysym(std::int32_t keysym, std::uint32_t state);

 private:
  base::Result<void> call(const char* method, GVariant* further);

  pixora::wayland::SharedConnection connection_;
  std::string session_handle_;
};

// (evdev code, Shift needed) of a library key; none when the key has no mapping.
using EvdevKeyFor =
    std::function<std::optional<std::pair<std::uint32_t, bool>>(const keyvane::Key& key)>;
// Puts text on the clipboard; false when that failed.
using SetClipboard = std::function<bool(std::string_view text)>;

class RdpInputKeyboard final : public keyvane::CustomKeyboard {
 public:
  RdpInputKeyboard(std::shared_ptr<RdpNotifier> notifier, EvdevKeyFor evdev_key_for,
                   SetClipboard set_clipboard_content);

  void key_sequence(std::string_view text) override;
  base::Result<void> key_down(const keyvane::Key& key) override;
  void key_up(const keyvane::Key& key) override;
  void key_click(const keyvane::Key& key) override;
  bool get_key_state(const keyvane::Key& key) override;

  base::Result<void> send_keysym(std::uint32_t keysym, bool pressed);
  base::Result<void> handle_key(bool pressed, const keyvane::Key& key);
  void input_text_via_clipboard(std::string_view text);
  void record_modifier_state(const keyvane::Key& key, bool pressed);

 private:
  std::shared_ptr<RdpNotifier> notifier_;
  EvdevKeyFor evdev_key_for_;
  SetClipboard set_clipboard_content_;
  // Shift, right Shift, Control, right Control, Alt, right Alt, Meta, right Meta.
  std::array<bool, 8> held_modifiers_{};
};

struct RdpStreamGeometry {
  std::uint32_t node_id = 0;
  double x = 0;
  double y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

class RdpInputMouse final : public keyvane::CustomMouse {
 public:
  // `scale`: none when the desktop needs no pointer scaling.
  RdpInputMouse(std::shared_ptr<RdpNotifier> notifier, RdpStreamGeometry stream,
                std::optional<double> scale);

  void mouse_move_to(std::int32_t x, std::int32_t y) override;
  void mouse_move_relative(std::int32_t dx, std::int32_t dy) override;
  base::Result<void> mouse_down(keyvane::MouseButton button) override;
  void mouse_up(keyvane::MouseButton button) override;
  void mouse_click(keyvane::MouseButton button) override;
  void mouse_scroll_x(std::int32_t steps) override;
  void mouse_scroll_y(std::int32_t steps) override;

  void notify_pointer_button(bool pressed, keyvane::MouseButton button);
  std::optional<double> scale() const { return scale_; }

 private:
  double factor() const { return scale_.value_or(1.0); }

  std::shared_ptr<RdpNotifier> notifier_;
  RdpStreamGeometry stream_;
  std::optional<double> scale_;
};

// Whether the desktop named by XDG_CURRENT_DESKTOP (none: unset or not UTF-8) wants pointer
// positions scaled: exactly "KDE", or a colon-separated part equal to "niri" in any ASCII case.
bool pointer_scaling_for(std::optional<std::string_view> current_desktop);
// The same for this process's environment, computed once.
bool needs_pointer_scaling();

struct RdpInputDeps {
  // Runs `f` with the process's input-simulation instance under its lock.
  std::function<void(const std::function<void(keyvane::Keyvane&)>& f)> with_simulator;
  pixora::common::RdpSessionInfo* session_info = nullptr;
  EvdevKeyFor evdev_key_for;
  SetClipboard set_clipboard_content;
  std::function<bool()> needs_pointer_scaling = [] { return rdp_input::needs_pointer_scaling(); };
};

// Clears the instance's X11 flag, then installs the portal keyboard and, when the session has a
// stream, the portal mouse; "RDP session is None" without a portal session.
base::Result<void> setup_rdp_input(const RdpInputDeps& deps);

}  // namespace libquorvane::server::rdp_input

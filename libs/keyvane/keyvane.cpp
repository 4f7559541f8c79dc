#include "libs/keyvane/keyvane.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "libs/base/platform/linux/display_server.h"
#include "libs/vqz_common/log/log.h"

namespace keyvane {
namespace {

constexpr const char* kNixTarget = "keyvane::linux::nix_impl";

bool led_on(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  std::string text = buffer.str();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
  return value == 1;
}

// The clicks one wheel call sends: |steps|, clamped so that a peer cannot hold the input lock
// with billions of clicks (INT32_MIN included).
std::int32_t clicks_of(std::int32_t steps) {
  std::int64_t n = steps < 0 ? -static_cast<std::int64_t>(steps) : steps;
  return static_cast<std::int32_t>(std::min<std::int64_t>(n, Keyvane::kMaxScrollClicks));
}

// The bit of the core modifier mask that tells a key's state; -1 for a key it does not tell.
int modifier_bit(Key::Name name) {
  switch (name) {
    case Key::Name::Shift:
      return 0;
    case Key::Name::CapsLock:
      return 1;
    case Key::Name::Control:
      return 2;
    case Key::Name::Alt:
      return 3;
    case Key::Name::NumLock:
      return 4;
    case Key::Name::Meta:
      return 6;
    default:
      return -1;
  }
}

}  // namespace

Keyvane::Keyvane(std::string_view display_server) {
  is_x11 = display_server != "wayland";
  devices_ = x11_devices_new(is_x11);
}

Keyvane::Keyvane() : Keyvane(base::platform::linux::detect_display_server()) {}

Keyvane::Keyvane(std::unique_ptr<X11Devices> devices, LedFiles leds)
    : devices_(std::move(devices)), leds_(std::move(leds)) {
  is_x11 = devices_ != nullptr;
}

Keyvane::~Keyvane() = default;

void Keyvane::set_custom_keyboard(std::unique_ptr<CustomKeyboard> keyboard) {
  custom_keyboard_ = std::move(keyboard);
}

void Keyvane::set_custom_mouse(std::unique_ptr<CustomMouse> mouse) {
  custom_mouse_ = std::move(mouse);
}

bool Keyvane::xtest_press(const Key& key, bool down) {
  if (devices_ == nullptr || !devices_->has_xtest()) return false;
  if (key.name == Key::Name::Layout) return devices_->xtest_character(key.layout, down);
  auto code = xtest_keycode(key);
  if (!code) return false;
  return devices_->xtest_keycode(*code, down);
}

void Keyvane::xdo_key(const Key& key, bool down) {
  if (devices_ == nullptr || !devices_->has_xdo()) return;
  std::string name = xdo_keysym_name(key);
  devices_->xdo_keysequence(name.c_str(), down, DEFAULT_DELAY);
}

base::Result<void> Keyvane::key_down(const Key& key) {
  if (!is_x11) {
    if (custom_keyboard_) return custom_keyboard_->key_down(key);
    LOG_WARN(kNixTarget, "Keyvane::key_down: no custom_keyboard set for Wayland!");
    return {};
  }
  if (!xtest_press(key, true)) xdo_key(key, true);
  return {};
}

void Keyvane::key_up(const Key& key) {
  if (!is_x11) {
    if (custom_keyboard_) {
      custom_keyboard_->key_up(key);
    } else {
      LOG_WARN(kNixTarget, "Keyvane::key_up: no custom_keyboard set for Wayland!");
    }
    return;
  }
  if (!xtest_press(key, false)) xdo_key(key, false);
}

void Keyvane::key_click(const Key& key) {
  if (!is_x11) {
    if (custom_keyboard_) {
      custom_keyboard_->key_click(key);
    } else {
      LOG_WARN(kNixTarget, "Keyvane::key_click: no custom_keyboard set for Wayland!");
    }
    return;
  }
  if (devices_ != nullptr && devices_->has_xtest() &&
      (key.name == Key::Name::Layout || xtest_keycode(key))) {
    if (xtest_press(key, true) && xtest_press(key, false)) return;
  }
  (void)key_down(key);
  key_up(key);
}

void Keyvane::key_sequence(std::string_view text) {
  if (!is_x11) {
    if (custom_keyboard_) {
      custom_keyboard_->key_sequence(text);
    } else {
      LOG_WARN(kNixTarget, "Keyvane::key_sequence: no custom_keyboard set for Wayland!");
    }
    return;
  }
  if (devices_ == nullptr || !devices_->has_xdo()) return;
  if (text.find('\0') != std::string_view::npos) return;
  std::string owned(text);
  devices_->xdo_enter_text(owned.c_str(), DEFAULT_DELAY);
}

bool Keyvane::get_key_state(const Key& key) { return get_key_states({&key, 1}).front(); }

std::vector<bool> Keyvane::get_key_states(std::span<const Key> keys) {
  std::vector<bool> states(keys.size(), false);
  if (is_x11) {
    if (devices_ == nullptr || !devices_->has_xdo()) return states;
    // Only the modifiers of the core state are known; the mask is read once for all of them.
    std::optional<unsigned int> mask;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const int bit = modifier_bit(keys[i].name);
      if (bit < 0) continue;
      if (!mask) mask = devices_->xdo_input_state();
      states[i] = (*mask >> bit) & 1u;
    }
    return states;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (custom_keyboard_) {
      states[i] = custom_keyboard_->get_key_state(keys[i]);
    } else if (keys[i].name == Key::Name::CapsLock) {
      states[i] = led_on(leds_.capslock);
    } else if (keys[i].name == Key::Name::NumLock) {
      states[i] = led_on(leds_.numlock);
    }
  }
  return states;
}

void Keyvane::mouse_move_to(std::int32_t x, std::int32_t y) {
  if (!is_x11) {
    if (custom_mouse_) custom_mouse_->mouse_move_to(x, y);
    return;
  }
  if (devices_ != nullptr && devices_->has_xdo()) devices_->xdo_move_mouse(x, y);
}

void Keyvane::mouse_move_relative(std::int32_t dx, std::int32_t dy) {
  if (!is_x11) {
    if (custom_mouse_) custom_mouse_->mouse_move_relative(dx, dy);
    return;
  }
  if (devices_ != nullptr && devices_->has_xdo()) devices_->xdo_move_mouse_relative(dx, dy);
}

base::Result<void> Keyvane::mouse_down(MouseButton button) {
  if (!is_x11) {
    if (custom_mouse_) return custom_mouse_->mouse_down(button);
    return {};
  }
  if (devices_ != nullptr && devices_->has_xdo()) devices_->xdo_mouse_down(x_button_number(button));
  return {};
}

void Keyvane::mouse_up(MouseButton button) {
  if (!is_x11) {
    if (custom_mouse_) custom_mouse_->mouse_up(button);
    return;
  }
  if (devices_ != nullptr && devices_->has_xdo()) devices_->xdo_mouse_up(x_button_number(button));
}

void Keyvane::mouse_click(MouseButton button) {
  if (!is_x11) {
    if (custom_mouse_) custom_mouse_->mouse_click(button);
    return;
  }
  if (devices_ != nullptr && devices_->has_xdo()) devices_->xdo_click(x_button_number(button));
}

void Keyvane::mouse_scroll_x(std::int32_t steps) {
  if (!is_x11) {
    if (custom_mouse_) custom_mouse_->mouse_scroll_x(steps);
    return;
  }
  if (devices_ == nullptr || !devices_->has_xdo()) return;
  int button = steps < 0 ? 6 : 7;
  for (std::int32_t i = 0, n = clicks_of(steps); i < n; ++i) devices_->xdo_click(button);
}

void Keyvane::mouse_scroll_y(std::int32_t steps) {
  if (!is_x11) {
    if (custom_mouse_) custom_mouse_->mouse_scroll_y(steps);
    return;
  }
  if (devices_ == nullptr || !devices_->has_xdo()) return;
  int button = steps < 0 ? 4 : 5;
  for (std::int32_t i = 0, n = clicks_of(steps); i < n; ++i) devices_->xdo_click(button);
}

}  // namespace keyvane

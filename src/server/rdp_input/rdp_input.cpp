#include "src/server/rdp_input/rdp_input.h"

#include <glib.h>

#include <cstdlib>

#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/wayland_source.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::rdp_input {
namespace {

constexpr const char* kClientTarget = "libquorvane::server::rdp_input::client";
constexpr const char* kServiceTarget = "libquorvane::server::rdp_input";
constexpr int kTimeoutMs = 1000;
constexpr std::int32_t kEvdevLeftShift = 42;
constexpr std::int32_t kEvdevInsert = 110;

using keyvane::Key;
using keyvane::MouseButton;
using N = Key::Name;

bool printable(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// The UTF-8 form of one character.
std::string utf8_of(char32_t c) {
  gchar buffer[8] = {};
  const gint n = g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The index in held_modifiers of a key, or -1.
int modifier_index(const Key& key) {
  switch (key.name) {
    case N::Shift:
      return 0;
    case N::RightShift:
      return 1;
    case N::Control:
      return 2;
    case N::RightControl:
      return 3;
    case N::Alt:
      return 4;
    case N::RightAlt:
      return 5;
    case N::Meta:
    case N::Command:
    case N::Super:
    case N::Windows:
      return 6;
    case N::RWin:
      return 7;
    case N::Raw:
      switch (key.raw) {
        case 50:
          return 0;
        case 62:
          return 1;
        case 37:
          return 2;
        case 105:
          return 3;
        case 64:
          return 4;
        case 108:
          return 5;
        case 133:
          return 6;
        case 134:
          return 7;
        default:
          return -1;
      }
    default:
      return -1;
  }
}

}  // namespace

// ---- portal notifications ----

RdpNotifier::RdpNotifier(pixora::wayland::SharedConnection connection, std::string session_handle)
    : connection_(std::move(connection)), session_handle_(std::move(session_handle)) {}

base::Result<void> RdpNotifier::call(const char* method, GVariant* further) {
  // (o a{sv} ...further): the handle, empty options, then the method's own arguments.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  const bool handle_ok = g_variant_is_object_path(session_handle_.c_str());
  g_variant_builder_add_value(&args,
                              g_variant_new_object_path(handle_ok ? session_handle_.c_str() : "/"));
  g_variant_builder_add_value(&args, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  g_variant_ref_sink(further);
  for (gsize i = 0, n = g_variant_n_children(further); i < n; ++i) {
    g_variant_builder_add_value(&args, g_variant_get_child_value(further, i));
  }
  g_variant_unref(further);
  GVariant* parameters = g_variant_builder_end(&args);
  if (!handle_ok || !connection_) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return base::make_error("Invalid portal session");
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.RemoteDesktop", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    std::string text = error ? error->message : "D-Bus call failed";
    if (error) g_error_free(error);
    return base::make_error(text);
  }
  g_variant_unref(reply);
  return {};
}

base::Result<void> RdpNotifier::pointer_motion_absolute(std::uint32_t stream, double x, double y) {
  return call("NotifyPointerMotionAbsolute", g_variant_new("(udd)", stream, x, y));
}
base::Result<void> RdpNotifier::pointer_motion(double dx, double dy) {
  return call("NotifyPointerMotion", g_variant_new("(dd)", dx, dy));
}
base::Result<void> RdpNotifier::pointer_button(std::int32_t button, std::uint32_t state) {
  return call("NotifyPointerButton", g_variant_new("(iu)", button, state));
}
base::Result<void> RdpNotifier::pointer_axis(double dx, double dy) {
  return call("NotifyPointerAxis", g_variant_new("(dd)", dx, dy));
}
base::Result<void> RdpNotifier::keyboard_keycode(std::int32_t keycode, std::uint32_t state) {
  return call("NotifyKeyboardKeycode", g_variant_new("(iu)", keycode, state));
}
base::Result<void> RdpNotifier::keyboard_keysym(std::int32_t keysym, std::uint32_t state) {
  return call("NotifyKeyboardKeysym", g_variant_new("(iu)", keysym, state));
}

// ---- keyboard ----

RdpInputKeyboard::RdpInputKeyboard(std::shared_ptr<RdpNotifier> notifier, EvdevKeyFor evdev_key_for,
                                   SetClipboard set_clipboard_content)
    : notifier_(std::move(notifier)),
      evdev_key_for_(std::move(evdev_key_for)),
      set_clipboard_content_(std::move(set_clipboard_content)) {}

base::Result<void> RdpInputKeyboard::send_keysym(std::uint32_t keysym, bool pressed) {
  // The keysym tells what was typed: it never reaches the log.
  LOG_TRACE(kClientTarget,
            "send_keysym: calling notify_keyboard_keysym, keysym=<redacted>, state={}",
            pressed ? 1 : 0);
  auto sent = notifier_->keyboard_keysym(static_cast<std::int32_t>(keysym), pressed ? 1 : 0);
  if (!sent) return sent;
  LOG_TRACE(kClientTarget, "send_keysym: notify_keyboard_keysym succeeded");
  return {};
}

base::Result<void> RdpInputKeyboard::handle_key(bool pressed, const Key& key) {
  const std::uint32_t state = pressed ? 1 : 0;
  if (key.name == N::Raw) {
    // An X key code is the evdev code + 8; one below 8 names no key.
    if (key.raw < 8) return base::make_error("Invalid raw key code");
    const std::int32_t code = key.raw == 134 ? 125 : static_cast<std::int32_t>(key.raw) - 8;
    return notifier_->keyboard_keycode(code, state);
  }
  auto mapped = evdev_key_for_ ? evdev_key_for_(key) : std::nullopt;
  if (!mapped) return {};
  const auto code = static_cast<std::int32_t>(mapped->first);
  const bool shift = mapped->second;
  auto release_shift_best_effort = [&] {
    if (!shift) return;
    if (auto r = notifier_->keyboard_keycode(kEvdevLeftShift, 0); !r) {
      LOG_WARN(kClientTarget, "handle_key: best-effort Shift release also failed: {}",
               r.error().message());
    }
  };
  if (pressed) {
    if (shift) {
      if (auto r = notifier_->keyboard_keycode(kEvdevLeftShift, 1); !r) {
        LOG_ERROR(kClientTarget, "handle_key: failed to press Shift: {}", r.error().message());
        return r;
      }
    }
    if (auto r = notifier_->keyboard_keycode(code, 1); !r) {
      LOG_ERROR(kClientTarget, "handle_key: failed to press key: {}", r.error().message());
      release_shift_best_effort();
      return r;
    }
    return {};
  }
  if (auto r = notifier_->keyboard_keycode(code, 0); !r) {
    LOG_ERROR(kClientTarget, "handle_key: failed to release key: {}", r.error().message());
    release_shift_best_effort();
    return r;
  }
  if (shift) {
    if (auto r = notifier_->keyboard_keycode(kEvdevLeftShift, 0); !r) {
      LOG_ERROR(kClientTarget, "handle_key: failed to release Shift: {}", r.error().message());
      return r;
    }
  }
  return {};
}

void RdpInputKeyboard::input_text_via_clipboard(std::string_view text) {
  if (!set_clipboard_content_ || !set_clipboard_content_(text)) return;
  if (auto r = notifier_->keyboard_keycode(kEvdevLeftShift, 1); !r) {
    LOG_ERROR(kClientTarget, "input_text_via_clipboard: failed to press Shift: {}",
              r.error().message());
    return;
  }
  if (auto r = notifier_->keyboard_keycode(kEvdevInsert, 1); !r) {
    LOG_ERROR(kClientTarget, "input_text_via_clipboard: failed to press Insert: {}",
              r.error().message());
    (void)notifier_->keyboard_keycode(kEvdevLeftShift, 0);
    return;
  }
  if (auto r = notifier_->keyboard_keycode(kEvdevInsert, 0); !r) {
    LOG_ERROR(kClientTarget, "input_text_via_clipboard: failed to release Insert: {}",
              r.error().message());
  }
  if (auto r = notifier_->keyboard_keycode(kEvdevLeftShift, 0); !r) {
    LOG_ERROR(kClientTarget, "input_text_via_clipboard: failed to release Shift: {}",
              r.error().message());
  }
}

void RdpInputKeyboard::record_modifier_state(const Key& key, bool pressed) {
  const int i = modifier_index(key);
  if (i >= 0) held_modifiers_[static_cast<std::size_t>(i)] = pressed;
}

void RdpInputKeyboard::key_sequence(std::string_view text) {
  if (text.empty()) return;
  // Decode as UTF-8; text that is not valid UTF-8 is pasted as it is.
  std::u32string chars;
  bool all_printable = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
  if (all_printable) {
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
      const char32_t c = g_utf8_get_char(p);
      if (!printable(c)) {
        all_printable = false;
        break;
      }
      chars.push_back(c);
    }
  }
  if (!all_printable) {
    input_text_via_clipboard(text);
    return;
  }
  for (char32_t c : chars) {
    if (auto r = send_keysym(c, true); !r) {
      LOG_ERROR(kClientTarget, "Failed to send keysym down: {}", r.error().message());
    }
    if (auto r = send_keysym(c, false); !r) {
      LOG_ERROR(kClientTarget, "Failed to send keysym up: {}", r.error().message());
    }
  }
}

base::Result<void> RdpInputKeyboard::key_down(const Key& key) {
  if (key.name == N::Layout) {
    if (printable(key.layout)) return send_keysym(key.layout, true);
    input_text_via_clipboard(utf8_of(key.layout));
    return {};
  }
  auto r = handle_key(true, key);
  if (!r) return r;
  record_modifier_state(key, true);
  return {};
}

void RdpInputKeyboard::key_up(const Key& key) {
  record_modifier_state(key, false);
  if (key.name == N::Layout) {
    if (!printable(key.layout)) return;
    if (auto r = send_keysym(key.layout, false); !r) {
      LOG_ERROR(kClientTarget, "Failed to send keysym up: {}", r.error().message());
    }
    return;
  }
  if (auto r = handle_key(false, key); !r) {
    LOG_ERROR(kClientTarget, "Failed to handle key up: {}", r.error().message());
  }
}

void RdpInputKeyboard::key_click(const Key& key) {
  if (key.name == N::Layout) {
    if (!printable(key.layout)) {
      input_text_via_clipboard(utf8_of(key.layout));
      return;
    }
    if (auto r = send_keysym(key.layout, true); !r) {
      LOG_ERROR(kClientTarget, "Failed to send keysym down: {}", r.error().message());
    }
    if (auto r = send_keysym(key.layout, false); !r) {
      LOG_ERROR(kClientTarget, "Failed to send keysym up: {}", r.error().message());
    }
    return;
  }
  if (auto r = handle_key(true, key); !r) {
    LOG_ERROR(kClientTarget, "Failed to handle key down: {}", r.error().message());
  } else {
    record_modifier_state(key, true);
  }
  record_modifier_state(key, false);
  if (auto r = handle_key(false, key); !r) {
    LOG_ERROR(kClientTarget, "Failed to handle key up: {}", r.error().message());
  }
}

bool RdpInputKeyboard::get_key_state(const Key& key) {
  if (key.name == N::Raw || key.name == N::Layout) return false;
  const int i = modifier_index(key);
  return i >= 0 && held_modifiers_[static_cast<std::size_t>(i)];
}

// ---- mouse ----

RdpInputMouse::RdpInputMouse(std::shared_ptr<RdpNotifier> notifier, RdpStreamGeometry stream,
                             std::optional<double> scale)
    : notifier_(std::move(notifier)), stream_(stream), scale_(scale) {}

void RdpInputMouse::mouse_move_to(std::int32_t x, std::int32_t y) {
  const double s = factor();
  (void)notifier_->pointer_motion_absolute(stream_.node_id, x / s - stream_.x, y / s - stream_.y);
}

void RdpInputMouse::mouse_move_relative(std::int32_t dx, std::int32_t dy) {
  const double s = factor();
  (void)notifier_->pointer_motion(dx / s, dy / s);
}

void RdpInputMouse::notify_pointer_button(bool pressed, MouseButton button) {
  std::int32_t code = 0;
  switch (button) {
    case MouseButton::Left:
      code = 272;
      break;
    case MouseButton::Middle:
      code = 274;
      break;
    case MouseButton::Right:
      code = 273;
      break;
    default:
      return;
  }
  (void)notifier_->pointer_button(code, pressed ? 1 : 0);
}

base::Result<void> RdpInputMouse::mouse_down(MouseButton button) {
  notify_pointer_button(true, button);
  return {};
}

void RdpInputMouse::mouse_up(MouseButton button) { notify_pointer_button(false, button); }

void RdpInputMouse::mouse_click(MouseButton button) {
  notify_pointer_button(true, button);
  notify_pointer_button(false, button);
}

void RdpInputMouse::mouse_scroll_x(std::int32_t steps) {
  (void)notifier_->pointer_axis(static_cast<double>(steps), 0.0);
}

void RdpInputMouse::mouse_scroll_y(std::int32_t steps) {
  (void)notifier_->pointer_axis(0.0, static_cast<double>(steps));
}

// ---- set-up ----

bool pointer_scaling_for(std::optional<std::string_view> current_desktop) {
  if (!current_desktop) return false;
  if (*current_desktop == "KDE") return true;
  std::string_view rest = *current_desktop;
  while (true) {
    const auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (part.size() == 4 && g_ascii_strncasecmp(part.data(), "niri", 4) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool needs_pointer_scaling() {
  static const bool scaling = [] {
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return pointer_scaling_for({});
    return pointer_scaling_for(std::string_view(value));
  }();
  return scaling;
}

base::Result<void> setup_rdp_input(const RdpInputDeps& deps) {
  base::Result<void> result;
  deps.with_simulator([&](keyvane::Keyvane& simulator) {
    simulator.is_x11 = false;
    if (deps.session_info == nullptr) {
      result = base::make_error("RDP session is None");
      return;
    }
    std::lock_guard lock(deps.session_info->mutex);
    auto* holder =
        dynamic_cast<pixora::wayland::PortalSessionHolder*>(deps.session_info->session.get());
    if (holder == nullptr) {
      result = base::make_error("RDP session is None");
      return;
    }
    const auto& session = holder->session();
    auto notifier = std::make_shared<RdpNotifier>(session.connection, session.session_handle);
    simulator.set_custom_keyboard(std::make_unique<RdpInputKeyboard>(notifier, deps.evdev_key_for,
                                                                     deps.set_clipboard_content));
    LOG_INFO(kServiceTarget, "RdpInput keyboard created");
    const auto streams = holder->streams();
    if (streams.empty()) return;
    const auto& first = streams.front();
    RdpStreamGeometry geometry{static_cast<std::uint32_t>(first.node_id),
                               static_cast<double>(first.x), static_cast<double>(first.y),
                               first.width, first.height};
    const auto recorded = holder->probed_size().value_or(std::pair{first.width, first.height});
    std::optional<double> scale;
    if (deps.needs_pointer_scaling && deps.needs_pointer_scaling()) {
      scale = recorded.first != 0 && first.width != 0
                  ? static_cast<double>(recorded.first) / static_cast<double>(first.width)
                  : 1.0;
    }
    simulator.set_custom_mouse(std::make_unique<RdpInputMouse>(notifier, geometry, scale));
    LOG_INFO(kServiceTarget, "RdpInput mouse created");
  });
  return result;
}

}  // namespace libquorvane::server::rdp_input

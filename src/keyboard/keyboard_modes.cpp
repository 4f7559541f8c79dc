#include "src/keyboard/keyboard_modes.h"

#include "libs/base/utf8_text.h"

namespace libquorvane::keyboard {
namespace {

// The version number of "1.2.0".
constexpr std::int64_t kModesVersion = 1002000;

}  // namespace

bool is_keyboard_mode_supported(vqz::KeyboardMode mode, std::int64_t peer_version,
                                std::string_view peer_platform) {
  switch (mode) {
    case vqz::KeyboardMode::Legacy:
      return true;
    case vqz::KeyboardMode::Map:
      if (base::ascii_lower(peer_platform) == "android") return false;
      return peer_version >= kModesVersion;
    case vqz::KeyboardMode::Translate:
    case vqz::KeyboardMode::Auto:
      return peer_version >= kModesVersion;
    default:
      return false;
  }
}

std::vector<vqz::KeyboardMode> keyboard_modes_for_peer(std::int64_t peer_version,
                                                       std::string_view peer_platform) {
  std::vector<vqz::KeyboardMode> modes{vqz::KeyboardMode::Legacy};
  for (auto mode :
       {vqz::KeyboardMode::Map, vqz::KeyboardMode::Translate, vqz::KeyboardMode::Auto}) {
    if (is_keyboard_mode_supported(mode, peer_version, peer_platform)) modes.push_back(mode);
  }
  return modes;
}

std::string_view keyboard_mode_name(vqz::KeyboardMode mode) {
  switch (mode) {
    case vqz::KeyboardMode::Legacy:
      return "legacy";
    case vqz::KeyboardMode::Map:
      return "map";
    case vqz::KeyboardMode::Translate:
      return "translate";
    case vqz::KeyboardMode::Auto:
      return "auto";
    default:
      return "";
  }
}

std::optional<vqz::KeyboardMode> keyboard_mode_from_name(std::string_view name) {
  for (auto mode : {vqz::KeyboardMode::Legacy, vqz::KeyboardMode::Map, vqz::KeyboardMode::Translate,
                    vqz::KeyboardMode::Auto}) {
    if (keyboard_mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

std::optional<vqz::KeyEvent> windows_pause_event(std::string_view peer_platform, HookEventType type,
                                                 const HookKey& key,
                                                 const PeerKeyContext& context) {
  if (peer_platform != "windows") return std::nullopt;
  if (type != HookEventType::KeyPress && type != HookEventType::KeyRelease) return std::nullopt;
  if (!key.is(keys::KEY_PAUSE)) return std::nullopt;
  vqz::KeyEvent event;
  event.set_control_key(vqz::ControlKey::Pause);
  if (context.held_modifiers) event.modifiers = context.held_modifiers();
  event.down = type == HookEventType::KeyPress;
  return event;
}

std::vector<vqz::KeyEvent> map_key_event_to_peer(std::string_view peer_platform,
                                                 const HookEvent& event, vqz::KeyEvent key_template,
                                                 const PeerKeyContext& context) {
  if (auto pause = windows_pause_event(peer_platform, event.type, event.key, context)) {
    return {std::move(*pause)};
  }
  if (!event.is_key()) return {};
  std::uint32_t code = event.position_code;
  const bool down = event.is_press();
  if (peer_platform == "macos") {
    const std::string layout_type = context.kb_layout_type ? context.kb_layout_type() : "";
    if (layout_type == "ISO") {
      auto iso = macos_iso_key_code(event.position_code);
      if (!iso) return {};
      code = *iso;
    } else {
      const HookKey key = hook_key_from_x_keycode(event.position_code);
      if (key.kind != HookKey::Kind::Named) return {};
      if (key.is(keys::KEY_HENKAN)) {
        code = 104;
      } else if (key.is(keys::KEY_MUHENKAN)) {
        code = 102;
      } else {
        auto mac = macos_key_code(key);
        if (!mac) return {};
        code = *mac;
      }
    }
  } else if (peer_platform == "windows") {
    const HookKey key = hook_key_from_x_keycode(event.position_code);
    if (key.kind != HookKey::Kind::Named) return {};
    auto scan = windows_scan_code(key);
    if (!scan) return {};
    code = *scan;
  } else if (peer_platform == "android") {
    auto android = android_key_code(event.position_code);
    if (!android) return {};
    code = *android;
  }
  key_template.set_chr(code);
  key_template.down = down;
  return {std::move(key_template)};
}

void push_text_event(const std::optional<HookText>& text, const vqz::KeyEvent& key_template,
                     std::vector<vqz::KeyEvent>& events) {
  if (!text || !text->text || text->text->empty()) return;
  vqz::KeyEvent event = key_template;
  event.set_seq(*text->text);
  event.down = true;
  events.push_back(std::move(event));
}

}  // namespace libquorvane::keyboard

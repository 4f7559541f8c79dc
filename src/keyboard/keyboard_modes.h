#pragma once

// Which keyboard modes a peer supports, and the translation of one captured key event into the
// peer platform's own key code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.pb.h"
#include "src/keyboard/key_codes.h"

namespace libquorvane::keyboard {

enum class HookEventType : std::uint8_t { KeyPress, KeyRelease, Other };

// The characters a key produced under the local layout.
struct HookText {
  std::optional<std::string> text;  // UTF-8
  std::u16string utf16;
  bool dead = false;  // a dead key: no character yet
  bool operator==(const HookText&) const = default;
};

// One event of the keyboard hook.
struct HookEvent {
  HookEventType type = HookEventType::Other;
  HookKey key;
  std::optional<HookText> text;
  std::uint32_t platform_code = 0;  // the X keysym
  std::uint32_t position_code = 0;  // the X key code
  bool operator==(const HookEvent&) const = default;

  bool is_key() const {
    return type == HookEventType::KeyPress || type == HookEventType::KeyRelease;
  }
  bool is_press() const { return type == HookEventType::KeyPress; }
};

bool is_keyboard_mode_supported(vqz::KeyboardMode mode, std::int64_t peer_version,
                                std::string_view peer_platform);
// Legacy first, then each supported mode of Map, Translate and Auto in this order.
std::vector<vqz::KeyboardMode> keyboard_modes_for_peer(std::int64_t peer_version,
                                                       std::string_view peer_platform);
// The stored name of a mode ("legacy", "map", "translate", "auto").
std::string_view keyboard_mode_name(vqz::KeyboardMode mode);
std::optional<vqz::KeyboardMode> keyboard_mode_from_name(std::string_view name);

// What the translation reads besides the event: the held modifiers (as Alt, Shift, Control and
// Meta entries, in this order) and the local keyboard-type setting, read afresh per call.
struct PeerKeyContext {
  std::function<std::vector<vqz::ControlKey>()> held_modifiers;
  std::function<std::string()> kb_layout_type;
};

// The Pause key for a "windows" peer (exact, lower-case compare) as its own control key.
std::optional<vqz::KeyEvent> windows_pause_event(std::string_view peer_platform, HookEventType type,
                                                 const HookKey& key, const PeerKeyContext& context);

// Zero or one event: the template with `chr` = the peer's code of the key and `down` set. The
// platform is compared exactly with "macos", "windows" and "android"; any other platform gets
// the X key code itself.
std::vector<vqz::KeyEvent> map_key_event_to_peer(std::string_view peer_platform,
                                                 const HookEvent& event, vqz::KeyEvent key_template,
                                                 const PeerKeyContext& context);

// Appends the template with `seq` = the event's text and `down` true when the event has text.
void push_text_event(const std::optional<HookText>& text, const vqz::KeyEvent& key_template,
                     std::vector<vqz::KeyEvent>& events);

}  // namespace libquorvane::keyboard

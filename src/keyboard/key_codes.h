#pragma once

// The keyboard hook's keys and its code conversions. A hook key is named by the Linux input key
// code that produces it; the X key code of a key is that code plus 8. The conversions to the
// peer platforms' codes follow the public code sets: Windows scan codes (set 1, extended keys as
// 0xE0xx), macOS virtual key codes (with the ISO keyboard's swapped section key) and Android key
// codes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace libquorvane::keyboard {

// The key of a hook event: a named key (its Linux key code), a key the hook's table does not know
// (its X key code), or a key known only by a raw code of another platform.
struct HookKey {
  enum class Kind : std::uint8_t { Named, Unknown, Raw };
  Kind kind = Kind::Unknown;
  std::uint16_t code = 0;

  static constexpr HookKey named(std::uint16_t linux_code) { return {Kind::Named, linux_code}; }
  static constexpr HookKey unknown(std::uint16_t x_keycode) { return {Kind::Unknown, x_keycode}; }
  static constexpr HookKey raw(std::uint16_t code) { return {Kind::Raw, code}; }
  constexpr bool is(std::uint16_t linux_code) const {
    return kind == Kind::Named && code == linux_code;
  }
  bool operator==(const HookKey&) const = default;
};

// The Linux key codes the keyboard code names.
namespace keys {
inline constexpr std::uint16_t KEY_ESC = 1, KEY_1 = 2, KEY_9 = 10, KEY_0 = 11, KEY_MINUS = 12,
                               KEY_EQUAL = 13, KEY_BACKSPACE = 14, KEY_TAB = 15, KEY_Q = 16,
                               KEY_W = 17, KEY_E = 18, KEY_P = 25, KEY_LEFTBRACE = 26,
                               KEY_RIGHTBRACE = 27, KEY_ENTER = 28, KEY_LEFTCTRL = 29, KEY_A = 30,
                               KEY_S = 31, KEY_C = 46, KEY_Y = 21, KEY_L = 38, KEY_SEMICOLON = 39,
                               KEY_APOSTROPHE = 40, KEY_GRAVE = 41, KEY_LEFTSHIFT = 42,
                               KEY_BACKSLASH = 43, KEY_Z = 44, KEY_M = 50, KEY_COMMA = 51,
                               KEY_DOT = 52, KEY_SLASH = 53, KEY_RIGHTSHIFT = 54,
                               KEY_KPASTERISK = 55, KEY_LEFTALT = 56, KEY_SPACE = 57,
                               KEY_CAPSLOCK = 58, KEY_F1 = 59, KEY_F10 = 68, KEY_NUMLOCK = 69,
                               KEY_SCROLLLOCK = 70, KEY_KP7 = 71, KEY_KP8 = 72, KEY_KP9 = 73,
                               KEY_KPMINUS = 74, KEY_KP4 = 75, KEY_KP5 = 76, KEY_KP6 = 77,
                               KEY_KPPLUS = 78, KEY_KP1 = 79, KEY_KP2 = 80, KEY_KP3 = 81,
                               KEY_KP0 = 82, KEY_KPDOT = 83, KEY_102ND = 86, KEY_F11 = 87,
                               KEY_F12 = 88, KEY_RO = 89, KEY_HENKAN = 92, KEY_MUHENKAN = 94,
                               KEY_KPENTER = 96, KEY_RIGHTCTRL = 97, KEY_KPSLASH = 98,
                               KEY_SYSRQ = 99, KEY_RIGHTALT = 100, KEY_HOME = 102, KEY_UP = 103,
                               KEY_PAGEUP = 104, KEY_LEFT = 105, KEY_RIGHT = 106, KEY_END = 107,
                               KEY_DOWN = 108, KEY_PAGEDOWN = 109, KEY_INSERT = 110,
                               KEY_DELETE = 111, KEY_KPEQUAL = 117, KEY_PAUSE = 119,
                               KEY_KPCOMMA = 121, KEY_HANGEUL = 122, KEY_HANJA = 123, KEY_YEN = 124,
                               KEY_LEFTMETA = 125, KEY_RIGHTMETA = 126, KEY_COMPOSE = 127,
                               KEY_F13 = 183, KEY_F24 = 194;
}  // namespace keys

// The X keysym of the ISO Level 3 shift (AltGr).
inline constexpr std::uint32_t kIsoLevel3ShiftKeysym = 0xFE03;

// X key code -> hook key: named when the table knows the key, otherwise unknown with the code.
HookKey hook_key_from_x_keycode(std::uint32_t x_keycode);
// The key's name ("KEY_A"); "KEY_UNKNOWN" for keys outside the table.
std::string_view hook_key_name(const HookKey& key);

// Conversions; none when the platform has no code for the key.
std::optional<std::uint32_t> windows_scan_code(const HookKey& key);
std::optional<std::uint32_t> macos_key_code(const HookKey& key);
// The reverse conversions: the named key whose code on that platform is `code`; none when no key
// of the table has it.
std::optional<HookKey> hook_key_from_windows_scan_code(std::uint32_t code);
std::optional<HookKey> hook_key_from_macos_key_code(std::uint32_t code);
// The ISO keyboard's macOS code of an X key code (the section and grave keys swap 10 and 50).
std::optional<std::uint32_t> macos_iso_key_code(std::uint32_t x_keycode);
std::optional<std::uint32_t> android_key_code(std::uint32_t x_keycode);

// The numeric-pad keys whose output depends on NumLock (not Enter, Equal or Comma).
bool is_numpad_key(const HookKey& key);
// The letter-block keys whose output depends on Caps Lock.
bool is_letter_block_key(const HookKey& key);

}  // namespace libquorvane::keyboard

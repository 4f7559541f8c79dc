#pragma once

// The input library's keys as Linux evdev key codes: named keys through KEY_MAP, printable ASCII
// characters through ASCII_KEY_MAP (a US keyboard). Both tables are compile-time data.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/result.h"
#include "libs/keyvane/key.h"
#include "src/server/uinput/evdev_key_names.h"

namespace libquorvane::server::uinput {

using keyvane::Key;
using keyvane::MouseButton;

// Any key type with the input library's layout (the IPC copy of it included) as a Key.
template <class K>
Key as_library_key(const K& key) {
  return Key{static_cast<Key::Name>(key.name), key.layout, key.raw};
}
template <class K>
K as_key_of(const Key& key) {
  K out{};
  out.name = static_cast<decltype(out.name)>(key.name);
  out.layout = key.layout;
  out.raw = key.raw;
  return out;
}

struct EvdevKey {
  std::uint16_t code = 0;
  bool shift = false;
  bool operator==(const EvdevKey&) const = default;
};

struct KeyMapEntry {
  Key::Name key;
  std::uint16_t code;
};

// clang-format off
inline constexpr std::array<KeyMapEntry, 68> KEY_MAP = {{
    {Key::Name::Alt, 56}, {Key::Name::Backspace, 14}, {Key::Name::CapsLock, 58},
    {Key::Name::Control, 29}, {Key::Name::Delete, 111}, {Key::Name::DownArrow, 108},
    {Key::Name::End, 107}, {Key::Name::Escape, 1},
    {Key::Name::F1, 59}, {Key::Name::F2, 60}, {Key::Name::F3, 61}, {Key::Name::F4, 62},
    {Key::Name::F5, 63}, {Key::Name::F6, 64}, {Key::Name::F7, 65}, {Key::Name::F8, 66},
    {Key::Name::F9, 67}, {Key::Name::F10, 68}, {Key::Name::F11, 87}, {Key::Name::F12, 88},
    {Key::Name::Home, 102}, {Key::Name::LeftArrow, 105}, {Key::Name::Meta, 125},
    {Key::Name::Option, 357}, {Key::Name::PageDown, 109}, {Key::Name::PageUp, 104},
    {Key::Name::Return, 28}, {Key::Name::RightArrow, 106}, {Key::Name::Shift, 42},
    {Key::Name::Space, 57}, {Key::Name::Tab, 15}, {Key::Name::UpArrow, 103},
    {Key::Name::Numpad0, 82}, {Key::Name::Numpad1, 79}, {Key::Name::Numpad2, 80},
    {Key::Name::Numpad3, 81}, {Key::Name::Numpad4, 75}, {Key::Name::Numpad5, 76},
    {Key::Name::Numpad6, 77}, {Key::Name::Numpad7, 71}, {Key::Name::Numpad8, 72},
    {Key::Name::Numpad9, 73}, {Key::Name::Cancel, 223}, {Key::Name::Clear, 355},
    {Key::Name::Pause, 119}, {Key::Name::Kana, 90}, {Key::Name::Hangul, 122},
    {Key::Name::Hanja, 123}, {Key::Name::Select, 353}, {Key::Name::Print, 210},
    {Key::Name::Snapshot, 99}, {Key::Name::Insert, 110}, {Key::Name::Help, 138},
    {Key::Name::Sleep, 142}, {Key::Name::Scroll, 70}, {Key::Name::NumLock, 69},
    {Key::Name::RWin, 126}, {Key::Name::Apps, 127}, {Key::Name::Multiply, 55},
    {Key::Name::Add, 78}, {Key::Name::Subtract, 74}, {Key::Name::Decimal, 121},
    {Key::Name::Divide, 98}, {Key::Name::Equals, 117}, {Key::Name::NumpadEnter, 96},
    {Key::Name::RightShift, 54}, {Key::Name::RightControl, 97}, {Key::Name::RightAlt, 100},
}};

// Index: character - 0x20, for the 95 characters 0x20 to 0x7E.
inline constexpr std::array<EvdevKey, 95> ASCII_KEY_MAP = {{
    {57, false},                                                       // space
    {2, true}, {40, true}, {4, true}, {5, true}, {6, true}, {8, true}, // ! " # $ % &
    {40, false}, {10, true}, {11, true}, {9, true}, {13, true},        // ' ( ) * +
    {51, false}, {12, false}, {52, false}, {53, false},                // , - . /
    {11, false}, {2, false}, {3, false}, {4, false}, {5, false},       // 0 1 2 3 4
    {6, false}, {7, false}, {8, false}, {9, false}, {10, false},       // 5 6 7 8 9
    {39, true}, {39, false}, {51, true}, {13, false}, {52, true},      // : ; < = >
    {53, true}, {3, true},                                             // ? @
    {30, true}, {48, true}, {46, true}, {32, true}, {18, true}, {33, true}, {34, true},  // A-G
    {35, true}, {23, true}, {36, true}, {37, true}, {38, true}, {50, true}, {49, true},  // H-N
    {24, true}, {25, true}, {16, true}, {19, true}, {31, true}, {20, true}, {22, true},  // O-U
    {47, true}, {17, true}, {45, true}, {21, true}, {44, true},                          // V-Z
    {26, false}, {43, false}, {27, false}, {7, true}, {12, true}, {41, false},  // [ \ ] ^ _ `
    {30, false}, {48, false}, {46, false}, {32, false}, {18, false}, {33, false}, {34, false},
    {35, false}, {23, false}, {36, false}, {37, false}, {38, false}, {50, false}, {49, false},
    {24, false}, {25, false}, {16, false}, {19, false}, {31, false}, {20, false}, {22, false},
    {47, false}, {17, false}, {45, false}, {21, false}, {44, false},  // a-z
    {26, true}, {43, true}, {27, true}, {41, true},                   // { | } ~
}};
// clang-format on

constexpr std::optional<std::uint16_t> key_map_code(Key::Name name) {
  for (const auto& entry : KEY_MAP) {
    if (entry.key == name) return entry.code;
  }
  return std::nullopt;
}
constexpr std::optional<EvdevKey> ascii_key(char32_t c) {
  if (c < 0x20 || c > 0x7E) return std::nullopt;
  return ASCII_KEY_MAP[c - 0x20];
}

static_assert(key_map_code(Key::Name::F11) == 87 && key_map_code(Key::Name::Decimal) == 121);
static_assert(ascii_key(U'A') == EvdevKey{30, true} && ascii_key(U'~') == EvdevKey{41, true});
static_assert(ascii_key(U'"') == EvdevKey{40, true} && ascii_key(U'|') == EvdevKey{43, true});

// The key's Linux name ("KEY_A"), empty for a code outside the enabled set.
constexpr std::string_view evdev_key_name(std::uint32_t code) {
  return code < kEvdevKeyCodeEnd ? kEvdevKeyNames[code] : std::string_view{};
}

// The variant's name ("Alt", "Layout").
std::string_view key_name_text(Key::Name name);
// The key as error texts show it: the variant name; Layout and Raw carry no payload in the text
// ("Layout(<redacted>)"), since such errors reach the log and must not tell what was typed.
std::string redacted_key_text(const Key& key);

// (code, Shift needed) of a key, or "Failed to map key {key}".
base::Result<EvdevKey> evdev_key_for(const Key& key);

}  // namespace libquorvane::server::uinput

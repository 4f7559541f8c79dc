#pragma once

// The host keyboard layout as a character table: for every character the key to press and the
// modifier keys to hold, for each combination of Caps Lock, Num Lock and an already held Shift.
// Key codes are XKB key codes (evdev codes plus 8).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "libs/keyvane/key.h"
#include "src/server/uinput/uinput_client.h"

namespace libquorvane::server::uinput::layout {

// XKB rule names of the active layout; each free of NUL bytes.
struct XkbNames {
  std::string model;
  std::string layout;
  std::string variant;
  std::string options;
  bool operator==(const XkbNames&) const = default;
};
// A compositor's keymap in the XKB text format, ending with one NUL byte.
struct WaylandKeymap {
  std::optional<std::uint32_t> group;
  std::string keymap;
  bool operator==(const WaylandKeymap&) const = default;
};
struct XwaylandKeymap {
  std::optional<std::uint32_t> group;
  std::string keymap;
  bool operator==(const XwaylandKeymap&) const = default;
};
using LayoutSource = std::variant<XkbNames, WaylandKeymap, XwaylandKeymap>;

struct LayoutKeyEntry {
  std::vector<std::uint16_t> modifiers;  // held while the key is pressed
  keyvane::Key key;
  bool operator==(const LayoutKeyEntry&) const = default;
};

// Map index: bit 0 Caps Lock locked, bit 1 Num Lock locked, bit 2 Shift already held.
struct LayoutCharacterTable {
  std::array<std::unordered_map<char32_t, LayoutKeyEntry>, 8> maps;
};

// Compiles the source with libxkbcommon and derives the eight maps.
base::Result<LayoutCharacterTable> build_layout_table(const LayoutSource& source);

// A key code the table may use: 9 to 751 with a Linux key name.
bool eligible_keycode(std::uint32_t keycode);

// Answers one lookup from a table (no logging, no locks): the entry, or the legacy ASCII key
// while a shortcut modifier is held, or the error.
struct LookupAnswer {
  LayoutKeys keys;
  bool legacy = false;  // the legacy physical mapping answered
};
base::Result<LookupAnswer> lookup_in_table(const LayoutCharacterTable& table,
                                           const LayoutLockState& state, char32_t c);

inline constexpr const char* kCannotGenerate =
    "Character cannot be generated in the detected XKB layout";

}  // namespace libquorvane::server::uinput::layout

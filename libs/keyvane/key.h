#pragma once

// The keys and mouse buttons of the input library, shared by the input service, the control-key
// tables, the uinput channels and the controlling side. Each variant's name is its text form in
// logs and in the IPC encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

enum class MouseButton : std::uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight
};

// clang-format off
#define KEYVANE_KEY_NAMES(X)                                                                  \
  X(Alt) X(Backspace) X(CapsLock) X(Command) X(Control) X(Delete) X(DownArrow) X(End)          \
  X(Escape) X(F1) X(F10) X(F11) X(F12) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9)          \
  X(Home) X(LeftArrow) X(Meta) X(Option) X(PageDown) X(PageUp) X(Return) X(RightArrow)         \
  X(Shift) X(Space) X(Super) X(Tab) X(UpArrow) X(Windows) X(Numpad0) X(Numpad1) X(Numpad2)     \
  X(Numpad3) X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) X(Numpad8) X(Numpad9) X(Cancel)      \
  X(Clear) X(Pause) X(Kana) X(Hangul) X(Junja) X(Final) X(Hanja) X(Kanji) X(Convert) X(Select) \
  X(Print) X(Execute) X(Snapshot) X(Insert) X(Help) X(Sleep) X(Separator) X(VolumeUp)          \
  X(VolumeDown) X(Mute) X(Scroll) X(NumLock) X(RWin) X(Apps) X(Multiply) X(Add) X(Subtract)    \
  X(Decimal) X(Divide) X(Equals) X(NumpadEnter) X(RightShift) X(RightControl) X(RightAlt)      \
  X(Layout) X(Raw)
// clang-format on

// One key: a named key (tags 0 to 79), `Layout` with a character or `Raw` with an X key code.
struct Key {
#define KEYVANE_KEY_ENUMERATOR(name) name,
  enum class Name : std::uint8_t { KEYVANE_KEY_NAMES(KEYVANE_KEY_ENUMERATOR) };
#undef KEYVANE_KEY_ENUMERATOR
  Name name = Name::Alt;
  char32_t layout = 0;    // the character, for Layout
  std::uint16_t raw = 0;  // the X key code (evdev code + 8), for Raw
  bool operator==(const Key&) const = default;

  static constexpr Key named(Name n) { return Key{n, 0, 0}; }
  static constexpr Key character(char32_t c) { return Key{Name::Layout, c, 0}; }
  static constexpr Key raw_code(std::uint16_t code) { return Key{Name::Raw, 0, code}; }
};

inline constexpr int kKeyVariantCount = 82;

// The variant's name ("Alt", "F10", "Layout", "Raw").
std::string_view key_variant_name(Key::Name name);
// The variant from its name; none for an unknown name.
std::optional<Key::Name> key_variant_from_name(std::string_view name);
std::string_view mouse_button_name(MouseButton button);

// The keysym name sent through libxdo: "BackSpace", "U30", "UE9" for Layout é, "65" for Raw 65,
// and the empty name for keys libxdo has no name for.
std::string xdo_keysym_name(const Key& key);
// The X key code sent through XTest; none for a key that always goes through libxdo (Layout is
// typed as a character and has none here).
std::optional<std::uint8_t> xtest_keycode(const Key& key);
// The X button number of a mouse button (Left 1 ... Back 8, Forward 9).
int x_button_number(MouseButton button);

}  // namespace keyvane

#include "libs/keyvane/key.h"

#include <fmt/format.h>

#include <array>

namespace keyvane {
namespace {

#define KEYVANE_KEY_NAME_TEXT(name) #name,
constexpr std::array<std::string_view, kKeyVariantCount> kKeyNames{
    KEYVANE_KEY_NAMES(KEYVANE_KEY_NAME_TEXT)};
#undef KEYVANE_KEY_NAME_TEXT

constexpr std::array<std::string_view, 9> kButtonNames{"Left",       "Middle",     "Right",
                                                       "Back",       "Forward",    "ScrollUp",
                                                       "ScrollDown", "ScrollLeft", "ScrollRight"};
constexpr std::array<int, 9> kButtonNumbers{1, 2, 3, 8, 9, 4, 5, 6, 7};

struct NamedKey {
  std::string_view keysym;
  int keycode;  // -1: none
};

// Tags 0 to 79, in tag order.
constexpr std::array<NamedKey, 80> kNamedKeys{{
    {"Alt", 64},
    {"BackSpace", 22},
    {"Caps_Lock", 66},
    {"Super", 133},
    {"Control", 37},
    {"Delete", 119},
    {"Down", 116},
    {"End", 115},
    {"Escape", 9},
    {"F1", 67},
    {"F10", 76},
    {"F11", 95},
    {"F12", 96},
    {"F2", 68},
    {"F3", 69},
    {"F4", 70},
    {"F5", 71},
    {"F6", 72},
    {"F7", 73},
    {"F8", 74},
    {"F9", 75},
    {"Home", 110},
    {"Left", 113},
    {"Super", 133},
    {"Option", -1},
    {"Page_Down", 117},
    {"Page_Up", 112},
    {"Return", 36},
    {"Right", 114},
    {"Shift", 50},
    {"space", 65},
    {"Super", 133},
    {"Tab", 23},
    {"Up", 111},
    {"Super", 133},
    {"U30", 90},
    {"U31", 87},
    {"U32", 88},
    {"U33", 89},
    {"U34", 83},
    {"U35", 84},
    {"U36", 85},
    {"U37", 79},
    {"U38", 80},
    {"U39", 81},
    {"Cancel", -1},
    {"Clear", 8},
    {"Pause", 127},
    {"Kana", -1},
    {"Hangul", -1},
    {"", -1},
    {"", -1},
    {"Hanja", -1},
    {"Kanji", -1},
    {"", -1},
    {"Select", -1},
    {"Print", 218},
    {"Execute", -1},
    {"3270_PrintScreen", 107},
    {"Insert", 118},
    {"Help", -1},
    {"", -1},
    {"KP_Separator", -1},
    {"", -1},
    {"", -1},
    {"", -1},
    {"Scroll_Lock", 78},
    {"Num_Lock", 77},
    {"Super_R", 133},
    {"Menu", 135},
    {"KP_Multiply", 63},
    {"KP_Add", 86},
    {"KP_Subtract", 82},
    {"U2E", 91},
    {"KP_Divide", 106},
    {"KP_Equal", 125},
    {"KP_Enter", 104},
    {"Shift_R", 62},
    {"Control_R", 105},
    {"Alt_R", 108},
}};

static_assert(kNamedKeys[static_cast<int>(Key::Name::Equals)].keysym == "KP_Equal");
static_assert(kNamedKeys[static_cast<int>(Key::Name::RightAlt)].keycode == 108);
static_assert(static_cast<int>(Key::Name::Layout) == 80 && static_cast<int>(Key::Name::Raw) == 81);

}  // namespace

std::string_view key_variant_name(Key::Name name) {
  return kKeyNames[static_cast<std::size_t>(name)];
}

std::optional<Key::Name> key_variant_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    if (kKeyNames[i] == name) return static_cast<Key::Name>(i);
  }
  return std::nullopt;
}

std::string_view mouse_button_name(MouseButton button) {
  return kButtonNames[static_cast<std::size_t>(button)];
}

std::string xdo_keysym_name(const Key& key) {
  if (key.name == Key::Name::Layout) {
    return fmt::format("U{:X}", static_cast<std::uint32_t>(key.layout));
  }
  if (key.name == Key::Name::Raw) return fmt::format("{}", key.raw);
  return std::string(kNamedKeys[static_cast<std::size_t>(key.name)].keysym);
}

std::optional<std::uint8_t> xtest_keycode(const Key& key) {
  if (key.name == Key::Name::Layout || key.name == Key::Name::Raw) return std::nullopt;
  int code = kNamedKeys[static_cast<std::size_t>(key.name)].keycode;
  if (code < 0) return std::nullopt;
  return static_cast<std::uint8_t>(code);
}

int x_button_number(MouseButton button) { return kButtonNumbers[static_cast<std::size_t>(button)]; }

}  // namespace keyvane

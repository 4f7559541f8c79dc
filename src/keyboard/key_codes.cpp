#include "src/keyboard/key_codes.h"

#include <array>

namespace libquorvane::keyboard {
namespace {

constexpr std::int32_t kNone = -1;

struct KeyRow {
  std::uint16_t linux_code;
  std::string_view name;
  std::int32_t windows;  // scan code set 1; extended keys carry 0xE0 in the high byte
  std::int32_t macos;    // virtual key code (ANSI keyboard)
  std::int32_t android;  // KEYCODE_ value
};

// clang-format off
constexpr std::array<KeyRow, 133> kKeys = {{
    {1, "KEY_ESC", 0x01, 0x35, 111},
    {2, "KEY_1", 0x02, 0x12, 8}, {3, "KEY_2", 0x03, 0x13, 9}, {4, "KEY_3", 0x04, 0x14, 10},
    {5, "KEY_4", 0x05, 0x15, 11}, {6, "KEY_5", 0x06, 0x17, 12}, {7, "KEY_6", 0x07, 0x16, 13},
    {8, "KEY_7", 0x08, 0x1A, 14}, {9, "KEY_8", 0x09, 0x1C, 15}, {10, "KEY_9", 0x0A, 0x19, 16},
    {11, "KEY_0", 0x0B, 0x1D, 7},
    {12, "KEY_MINUS", 0x0C, 0x1B, 69}, {13, "KEY_EQUAL", 0x0D, 0x18, 70},
    {14, "KEY_BACKSPACE", 0x0E, 0x33, 67}, {15, "KEY_TAB", 0x0F, 0x30, 61},
    {16, "KEY_Q", 0x10, 0x0C, 45}, {17, "KEY_W", 0x11, 0x0D, 51}, {18, "KEY_E", 0x12, 0x0E, 33},
    {19, "KEY_R", 0x13, 0x0F, 46}, {20, "KEY_T", 0x14, 0x11, 48}, {21, "KEY_Y", 0x15, 0x10, 53},
    {22, "KEY_U", 0x16, 0x20, 49}, {23, "KEY_I", 0x17, 0x22, 37}, {24, "KEY_O", 0x18, 0x1F, 43},
    {25, "KEY_P", 0x19, 0x23, 44},
    {26, "KEY_LEFTBRACE", 0x1A, 0x21, 71}, {27, "KEY_RIGHTBRACE", 0x1B, 0x1E, 72},
    {28, "KEY_ENTER", 0x1C, 0x24, 66}, {29, "KEY_LEFTCTRL", 0x1D, 0x3B, 113},
    {30, "KEY_A", 0x1E, 0x00, 29}, {31, "KEY_S", 0x1F, 0x01, 47}, {32, "KEY_D", 0x20, 0x02, 32},
    {33, "KEY_F", 0x21, 0x03, 34}, {34, "KEY_G", 0x22, 0x05, 35}, {35, "KEY_H", 0x23, 0x04, 36},
    {36, "KEY_J", 0x24, 0x26, 38}, {37, "KEY_K", 0x25, 0x28, 39}, {38, "KEY_L", 0x26, 0x25, 40},
    {39, "KEY_SEMICOLON", 0x27, 0x29, 74}, {40, "KEY_APOSTROPHE", 0x28, 0x27, 75},
    {41, "KEY_GRAVE", 0x29, 0x32, 68}, {42, "KEY_LEFTSHIFT", 0x2A, 0x38, 59},
    {43, "KEY_BACKSLASH", 0x2B, 0x2A, 73},
    {44, "KEY_Z", 0x2C, 0x06, 54}, {45, "KEY_X", 0x2D, 0x07, 52}, {46, "KEY_C", 0x2E, 0x08, 31},
    {47, "KEY_V", 0x2F, 0x09, 50}, {48, "KEY_B", 0x30, 0x0B, 30}, {49, "KEY_N", 0x31, 0x2D, 42},
    {50, "KEY_M", 0x32, 0x2E, 41},
    {51, "KEY_COMMA", 0x33, 0x2B, 55}, {52, "KEY_DOT", 0x34, 0x2F, 56},
    {53, "KEY_SLASH", 0x35, 0x2C, 76}, {54, "KEY_RIGHTSHIFT", 0x36, 0x3C, 60},
    {55, "KEY_KPASTERISK", 0x37, 0x43, 155}, {56, "KEY_LEFTALT", 0x38, 0x3A, 57},
    {57, "KEY_SPACE", 0x39, 0x31, 62}, {58, "KEY_CAPSLOCK", 0x3A, 0x39, 115},
    {59, "KEY_F1", 0x3B, 0x7A, 131}, {60, "KEY_F2", 0x3C, 0x78, 132},
    {61, "KEY_F3", 0x3D, 0x63, 133}, {62, "KEY_F4", 0x3E, 0x76, 134},
    {63, "KEY_F5", 0x3F, 0x60, 135}, {64, "KEY_F6", 0x40, 0x61, 136},
    {65, "KEY_F7", 0x41, 0x62, 137}, {66, "KEY_F8", 0x42, 0x64, 138},
    {67, "KEY_F9", 0x43, 0x65, 139}, {68, "KEY_F10", 0x44, 0x6D, 140},
    {69, "KEY_NUMLOCK", 0x45, 0x47, 143}, {70, "KEY_SCROLLLOCK", 0x46, kNone, 116},
    {71, "KEY_KP7", 0x47, 0x59, 151}, {72, "KEY_KP8", 0x48, 0x5B, 152},
    {73, "KEY_KP9", 0x49, 0x5C, 153}, {74, "KEY_KPMINUS", 0x4A, 0x4E, 156},
    {75, "KEY_KP4", 0x4B, 0x56, 148}, {76, "KEY_KP5", 0x4C, 0x57, 149},
    {77, "KEY_KP6", 0x4D, 0x58, 150}, {78, "KEY_KPPLUS", 0x4E, 0x45, 157},
    {79, "KEY_KP1", 0x4F, 0x53, 145}, {80, "KEY_KP2", 0x50, 0x54, 146},
    {81, "KEY_KP3", 0x51, 0x55, 147}, {82, "KEY_KP0", 0x52, 0x52, 144},
    {83, "KEY_KPDOT", 0x53, 0x41, 158},
    {85, "KEY_ZENKAKUHANKAKU", kNone, kNone, 211}, {86, "KEY_102ND", 0x56, 0x0A, kNone},
    {87, "KEY_F11", 0x57, 0x67, 141}, {88, "KEY_F12", 0x58, 0x6F, 142},
    {89, "KEY_RO", 0x73, 0x5E, 217}, {90, "KEY_KATAKANA", 0x78, kNone, kNone},
    {91, "KEY_HIRAGANA", 0x77, kNone, kNone}, {92, "KEY_HENKAN", 0x79, kNone, 214},
    {93, "KEY_KATAKANAHIRAGANA", 0x70, kNone, 215}, {94, "KEY_MUHENKAN", 0x7B, kNone, 213},
    {95, "KEY_KPJPCOMMA", 0x5C, 0x5F, kNone},
    {96, "KEY_KPENTER", 0xE01C, 0x4C, 160}, {97, "KEY_RIGHTCTRL", 0xE01D, 0x3E, 114},
    {98, "KEY_KPSLASH", 0xE035, 0x4B, 154}, {99, "KEY_SYSRQ", 0xE037, kNone, 120},
    {100, "KEY_RIGHTALT", 0xE038, 0x3D, 58},
    {102, "KEY_HOME", 0xE047, 0x73, 122}, {103, "KEY_UP", 0xE048, 0x7E, 19},
    {104, "KEY_PAGEUP", 0xE049, 0x74, 92}, {105, "KEY_LEFT", 0xE04B, 0x7B, 21},
    {106, "KEY_RIGHT", 0xE04D, 0x7C, 22}, {107, "KEY_END", 0xE04F, 0x77, 123},
    {108, "KEY_DOWN", 0xE050, 0x7D, 20}, {109, "KEY_PAGEDOWN", 0xE051, 0x79, 93},
    {110, "KEY_INSERT", 0xE052, 0x72, 124}, {111, "KEY_DELETE", 0xE053, 0x75, 112},
    {113, "KEY_MUTE", 0xE020, 0x4A, 164}, {114, "KEY_VOLUMEDOWN", 0xE02E, 0x49, 25},
    {115, "KEY_VOLUMEUP", 0xE030, 0x48, 24}, {117, "KEY_KPEQUAL", 0x59, 0x51, 161},
    {119, "KEY_PAUSE", 0xE11D45, kNone, 121}, {121, "KEY_KPCOMMA", 0x7E, 0x5F, 159},
    {122, "KEY_HANGEUL", 0x72, kNone, kNone}, {123, "KEY_HANJA", 0x71, kNone, kNone},
    {124, "KEY_YEN", 0x7D, 0x5D, 216},
    {125, "KEY_LEFTMETA", 0xE05B, 0x37, 117}, {126, "KEY_RIGHTMETA", 0xE05C, 0x36, 118},
    {127, "KEY_COMPOSE", 0xE05D, 0x6E, 82},
    {183, "KEY_F13", 0x64, 0x69, kNone}, {184, "KEY_F14", 0x65, 0x6B, kNone},
    {185, "KEY_F15", 0x66, 0x71, kNone}, {186, "KEY_F16", 0x67, 0x6A, kNone},
    {187, "KEY_F17", 0x68, 0x40, kNone}, {188, "KEY_F18", 0x69, 0x4F, kNone},
    {189, "KEY_F19", 0x6A, 0x50, kNone}, {190, "KEY_F20", 0x6B, 0x5A, kNone},
    {191, "KEY_F21", 0x6C, kNone, kNone}, {192, "KEY_F22", 0x6D, kNone, kNone},
    {193, "KEY_F23", 0x6E, kNone, kNone}, {194, "KEY_F24", 0x76, kNone, kNone},
}};
// clang-format on

// Row index by Linux code (the table is small and sorted; a direct index keeps lookups O(1)).
constexpr std::array<std::int16_t, 256> kIndex = [] {
  std::array<std::int16_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    index[kKeys[i].linux_code] = static_cast<std::int16_t>(i);
  return index;
}();

const KeyRow* row_of(const HookKey& key) {
  if (key.kind != HookKey::Kind::Named || key.code >= kIndex.size()) return nullptr;
  const auto i = kIndex[key.code];
  return i < 0 ? nullptr : &kKeys[static_cast<std::size_t>(i)];
}

std::optional<std::uint32_t> code_or_none(std::int32_t code) {
  if (code == kNone) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

std::optional<HookKey> key_with_code(std::int32_t KeyRow::*platform, std::uint32_t code) {
  for (const auto& row : kKeys)
    if (row.*platform != kNone && static_cast<std::uint32_t>(row.*platform) == code)
      return HookKey::named(row.linux_code);
  return std::nullopt;
}

}  // namespace

std::optional<HookKey> hook_key_from_windows_scan_code(std::uint32_t code) {
  return key_with_code(&KeyRow::windows, code);
}

std::optional<HookKey> hook_key_from_macos_key_code(std::uint32_t code) {
  return key_with_code(&KeyRow::macos, code);
}

HookKey hook_key_from_x_keycode(std::uint32_t x_keycode) {
  if (x_keycode >= 8 && x_keycode - 8 < kIndex.size() && kIndex[x_keycode - 8] >= 0) {
    return HookKey::named(static_cast<std::uint16_t>(x_keycode - 8));
  }
  return HookKey::unknown(static_cast<std::uint16_t>(x_keycode > 0xFFFF ? 0xFFFF : x_keycode));
}

std::string_view hook_key_name(const HookKey& key) {
  const KeyRow* row = row_of(key);
  return row != nullptr ? row->name : std::string_view("KEY_UNKNOWN");
}

std::optional<std::uint32_t> windows_scan_code(const HookKey& key) {
  const KeyRow* row = row_of(key);
  return row != nullptr ? code_or_none(row->windows) : std::nullopt;
}

std::optional<std::uint32_t> macos_key_code(const HookKey& key) {
  const KeyRow* row = row_of(key);
  return row != nullptr ? code_or_none(row->macos) : std::nullopt;
}

std::optional<std::uint32_t> macos_iso_key_code(std::uint32_t x_keycode) {
  const HookKey key = hook_key_from_x_keycode(x_keycode);
  auto code = macos_key_code(key);
  if (code == 10u) return 50u;
  if (code == 50u) return 10u;
  return code;
}

std::optional<std::uint32_t> android_key_code(std::uint32_t x_keycode) {
  const KeyRow* row = row_of(hook_key_from_x_keycode(x_keycode));
  return row != nullptr ? code_or_none(row->android) : std::nullopt;
}

bool is_numpad_key(const HookKey& key) {
  if (key.kind != HookKey::Kind::Named) return false;
  switch (key.code) {
    case keys::KEY_KPMINUS:
    case keys::KEY_KPPLUS:
    case keys::KEY_KPASTERISK:
    case keys::KEY_KPSLASH:
    case keys::KEY_KPDOT:
    case keys::KEY_KP0:
    case keys::KEY_KP1:
    case keys::KEY_KP2:
    case keys::KEY_KP3:
    case keys::KEY_KP4:
    case keys::KEY_KP5:
    case keys::KEY_KP6:
    case keys::KEY_KP7:
    case keys::KEY_KP8:
    case keys::KEY_KP9:
      return true;
    default:
      return false;
  }
}

bool is_letter_block_key(const HookKey& key) {
  if (key.kind != HookKey::Kind::Named) return false;
  // Q ... APOSTROPHE (16 to 40, without ENTER, LEFTCTRL) and Z ... DOT (44 to 52).
  const auto c = key.code;
  return (c >= keys::KEY_Q && c <= keys::KEY_RIGHTBRACE) ||
         (c >= keys::KEY_A && c <= keys::KEY_APOSTROPHE) ||
         (c >= keys::KEY_Z && c <= keys::KEY_DOT);
}

}  // namespace libquorvane::keyboard

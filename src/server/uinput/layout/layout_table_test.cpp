// ctest-label: unit
#include "src/server/uinput/layout/layout_table.h"

#include <gtest/gtest.h>

#include "src/server/uinput/layout/xkb_library.h"

namespace libquorvane::server::uinput::layout {
namespace {

using keyvane::Key;

constexpr std::uint16_t kShift = 50;   // Left Shift
constexpr std::uint16_t kAltGr = 108;  // Right Alt, the Level 3 key of us/de/fr

LayoutCharacterTable table_of(std::string layout, std::string variant = "") {
  auto table = build_layout_table(XkbNames{"pc105", std::move(layout), std::move(variant), ""});
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().message());
  return table ? std::move(*table) : LayoutCharacterTable{};
}

std::optional<LayoutKeyEntry> entry(const LayoutCharacterTable& t, int map, char32_t c) {
  auto it = t.maps[map].find(c);
  if (it == t.maps[map].end()) return std::nullopt;
  return it->second;
}

LayoutKeyEntry keys(std::vector<std::uint16_t> modifiers, std::uint16_t code) {
  return LayoutKeyEntry{std::move(modifiers), Key::raw_code(code)};
}

// The keymap text of rule names, as a compositor would hand it over.
std::string keymap_text(const char* layout) {
  const XkbLibrary* lib = xkb_library();
  auto* ctx = lib->context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_rule_names names{nullptr, "pc105", layout, "", ""};
  auto* keymap = lib->keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* text = lib->keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string out(text, std::strlen(text) + 1);
  std::free(text);
  lib->keymap_unref(keymap);
  lib->context_unref(ctx);
  return out;
}

TEST(LayoutTable, RealLayouts) {
  ASSERT_NE(xkb_library(), nullptr);
  const auto us = table_of("us");
  EXPECT_EQ(entry(us, 0, U'a'), keys({}, 38));
  EXPECT_EQ(entry(us, 0, U'A'), keys({kShift}, 38));
  EXPECT_EQ(entry(us, 1, U'A'), keys({}, 38));  // Caps Lock
  EXPECT_EQ(entry(us, 1, U'a'), keys({kShift}, 38));
  for (int map = 0; map < 4; ++map) EXPECT_EQ(entry(us, map, U'1'), keys({}, 10)) << map;
  EXPECT_EQ(entry(us, 0, U'!'), keys({kShift}, 10));
  EXPECT_EQ(entry(us, 4, U'!'), keys({}, 10));  // Shift already held
  EXPECT_EQ(entry(us, 0, U' '), keys({}, 65));

  const auto de = table_of("de");
  EXPECT_EQ(entry(de, 0, U'z'), keys({}, 29));        // QWERTZ
  EXPECT_EQ(entry(de, 0, U'@'), keys({kAltGr}, 24));  // with the Level 3 key only
  // The rules add a key of its own for '€' (KEY_EURO): no modifier wins over Level 3.
  EXPECT_EQ(entry(de, 0, U'\u20AC'), keys({}, 435 + 8));
  EXPECT_EQ(entry(de, 0, U'\u00E4'), keys({}, 48));
  EXPECT_EQ(entry(de, 0, U'\u00A1'), keys({kAltGr, kShift}, 10));  // Level 3 before Shift
  EXPECT_EQ(entry(de, 4, U'\u00A1'), keys({kAltGr}, 10));

  const auto fr = table_of("fr");
  EXPECT_EQ(entry(fr, 0, U'a'), keys({}, 24));  // AZERTY
  EXPECT_EQ(entry(fr, 0, U'@'), keys({kAltGr}, 19));
  EXPECT_EQ(entry(fr, 0, U'1'), keys({kShift}, 10));  // digits need Shift on the main row
  EXPECT_EQ(entry(fr, 2, U'1'), keys({kShift}, 10));  // the main row still wins under NumLock

  // Maps 4 to 7 never list Shift and hold no keypad key.
  for (const auto* table : {&us, &de, &fr}) {
    for (int map = 4; map < 8; ++map) {
      for (const auto& [c, e] : table->maps[map]) {
        EXPECT_EQ(std::count(e.modifiers.begin(), e.modifiers.end(), kShift), 0);
        EXPECT_FALSE(e.key.raw >= 79 + 8 && e.key.raw <= 83 + 8) << static_cast<std::uint32_t>(c);
      }
    }
  }
  // Under NumLock the keypad's digits exist only where the main row has none (maps 2 and 3).
  EXPECT_EQ(entry(us, 2, U'7'), keys({}, 16));
}

TEST(LayoutTable, KeymapSourcesAndGroups) {
  const std::string two = keymap_text("us,de");
  EXPECT_EQ(build_layout_table(WaylandKeymap{std::nullopt, two}).error().message(),
            "Cannot determine the active XKB group");
  EXPECT_EQ(build_layout_table(WaylandKeymap{2, two}).error().message(),
            "The detected keyboard layout group is absent from the keymap");
  auto second = build_layout_table(XwaylandKeymap{1, two});
  ASSERT_TRUE(second);
  EXPECT_EQ(entry(*second, 0, U'z'), keys({}, 29));
  auto first = build_layout_table(WaylandKeymap{0, two});
  ASSERT_TRUE(first);
  EXPECT_EQ(entry(*first, 0, U'z'), keys({}, 52));
  // One group: a reported group is ignored.
  EXPECT_TRUE(build_layout_table(WaylandKeymap{7, keymap_text("fr")}));
  EXPECT_EQ(build_layout_table(WaylandKeymap{std::nullopt, std::string("xkb_keymap {", 13)})
                .error()
                .message(),
            "Cannot compile the detected XKB keyboard map");
}

// A compositor keymap whose only way to '€' is the Level 3 key.
TEST(LayoutTable, EuroThroughLevelThree) {
  const std::string text = std::string(R"(xkb_keymap {
  xkb_keycodes { minimum = 8; maximum = 255; <AD03> = 26; <LFSH> = 50; <RALT> = 108; <AE01> = 10; };
  xkb_types { include "complete" };
  xkb_compatibility { include "complete" };
  xkb_symbols {
    key <AD03> { type = "FOUR_LEVEL", [ e, E, EuroSign, cent ] };
    key <AE01> { type = "FOUR_LEVEL", [ 1, exclam, onesuperior, exclamdown ] };
    key <LFSH> { [ Shift_L ] };
    key <RALT> { [ ISO_Level3_Shift ] };
    modifier_map Shift { <LFSH> };
    modifier_map Mod5 { <RALT> };
  };
};)") + '\0';
  auto table = build_layout_table(WaylandKeymap{std::nullopt, text});
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(entry(*table, 0, U'\u20AC'), keys({kAltGr}, 26));
  EXPECT_EQ(entry(*table, 0, U'\u00A2'), keys({kAltGr, kShift}, 26));
  EXPECT_EQ(entry(*table, 4, U'\u00A2'), keys({kAltGr}, 26));
  EXPECT_EQ(entry(*table, 4, U'!'), keys({}, 10));
}

TEST(LayoutTable, KeymapWithoutShift) {
  const std::string text = std::string(R"(xkb_keymap {
  xkb_keycodes { minimum = 8; maximum = 255; <AC01> = 38; <KP7> = 79; <LFSH> = 50; };
  xkb_types { include "complete" };
  xkb_compatibility { include "complete" };
  xkb_symbols { key <AC01> { [ a, A ] }; key <KP7> { [ KP_7 ] }; key <LFSH> { [ Control_L ] }; };
};)") + '\0';
  auto table = build_layout_table(WaylandKeymap{std::nullopt, text});
  ASSERT_TRUE(table) << table.error().message();
  for (int map = 0; map < 4; ++map) EXPECT_EQ(table->maps[map], table->maps[map + 4]) << map;
  EXPECT_EQ(entry(*table, 0, U'7'), keys({}, 79));
  EXPECT_EQ(entry(*table, 0, U'A'), std::nullopt);
}

TEST(LayoutTable, Lookups) {
  const auto us = table_of("us");
  struct Case {
    const char* name;
    LayoutLockState state;
    char32_t c;
    std::optional<LayoutKeys> keys;
    bool legacy;
  } cases[] = {
      {"! with Control and Shift",
       {false, false, true},
       U'!',
       LayoutKeys{{}, Key::raw_code(10)},
       false},
      {"a with Control and Shift",
       {false, false, true},
       U'a',
       LayoutKeys{{}, Key::raw_code(38)},
       false},
      {"A with Control and Shift",
       {false, false, true},
       U'A',
       LayoutKeys{{kShift}, Key::raw_code(38)},
       false},
      {"! plain",
       {false, false, std::nullopt},
       U'!',
       LayoutKeys{{kShift}, Key::raw_code(10)},
       false},
      {"A under Caps Lock",
       {true, false, std::nullopt},
       U'A',
       LayoutKeys{{}, Key::raw_code(38)},
       false},
      {"not in the layout", {false, false, std::nullopt}, U'\u4E2D', std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto answer = lookup_in_table(us, c.state, c.c);
    if (!c.keys) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message(), kCannotGenerate);
      continue;
    }
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->keys.modifiers, c.keys->modifiers) << c.name;
    EXPECT_EQ(answer->keys.key, c.keys->key) << c.name;
    EXPECT_EQ(answer->legacy, c.legacy) << c.name;
  }

  // A layout without some ASCII characters: the legacy position answers only for shortcuts.
  LayoutCharacterTable sparse;
  sparse.maps[0][U'a'] = keys({}, 38);
  auto shortcut = lookup_in_table(sparse, {false, false, false}, U'Q');
  ASSERT_TRUE(shortcut);
  EXPECT_TRUE(shortcut->legacy);
  EXPECT_EQ(shortcut->keys.key, Key::raw_code(16 + 8));
  EXPECT_TRUE(shortcut->keys.modifiers.empty());
  auto shifted = lookup_in_table(sparse, {false, false, true}, U'|');
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->keys.modifiers, std::vector<std::uint16_t>{kShift});
  EXPECT_EQ(lookup_in_table(sparse, {false, false, std::nullopt}, U'Q').error().message(),
            kCannotGenerate);
  EXPECT_EQ(lookup_in_table(sparse, {false, false, false}, U' ').error().message(),
            kCannotGenerate);
}

}  // namespace
}  // namespace libquorvane::server::uinput::layout

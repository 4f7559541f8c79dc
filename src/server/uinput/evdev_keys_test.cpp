// unit
// The evdev tables: named keys, ASCII characters with their Shift flag, and the keys that have
// no code.

#include "src/server/uinput/evdev_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace libquorvane::server::uinput {
namespace {

TEST(EvdevKeys, KeysMapToTheirCodes) {
  struct Case {
    Key key;
    std::uint16_t code;
    bool shift;
  };
  const Case cases[] = {
      {Key::named(Key::Name::Shift), 42, false},
      {Key::named(Key::Name::RightShift), 54, false},
      {Key::named(Key::Name::Apps), 127, false},
      {Key::named(Key::Name::Decimal), 121, false},
      {Key::named(Key::Name::F11), 87, false},
      {Key::named(Key::Name::F10), 68, false},
      {Key::named(Key::Name::Option), 357, false},
      {Key::character(U'A'), 30, true},
      {Key::character(U'a'), 30, false},
      {Key::character(U' '), 57, false},
      {Key::character(U'~'), 41, true},
      {Key::character(U'"'), 40, true},
      {Key::character(U'0'), 11, false},
      {Key::character(U')'), 11, true},
  };
  for (const auto& c : cases) {
    auto mapped = evdev_key_for(c.key);
    ASSERT_TRUE(mapped) << redacted_key_text(c.key);
    EXPECT_EQ(*mapped, (EvdevKey{c.code, c.shift})) << static_cast<int>(c.key.layout);
  }
}

TEST(EvdevKeys, KeysWithoutACodeFailWithoutTellingTheCharacter) {
  const std::pair<Key, const char*> cases[] = {
      {Key::named(Key::Name::Command), "Failed to map key Command"},
      {Key::named(Key::Name::Super), "Failed to map key Super"},
      {Key::named(Key::Name::Windows), "Failed to map key Windows"},
      {Key::named(Key::Name::VolumeUp), "Failed to map key VolumeUp"},
      {Key::raw_code(38), "Failed to map key Raw(<redacted>)"},
      {Key::character(U'\n'), "Failed to map key Layout(<redacted>)"},
      {Key::character(U'é'), "Failed to map key Layout(<redacted>)"},
      {Key::character(0x7F), "Failed to map key Layout(<redacted>)"},
      {Key::character(0x10FFFF), "Failed to map key Layout(<redacted>)"},
  };
  for (const auto& [key, error] : cases) {
    auto mapped = evdev_key_for(key);
    ASSERT_FALSE(mapped) << error;
    EXPECT_EQ(mapped.error().message(), error);
  }
}

TEST(EvdevKeys, EveryPrintableCharacterHasOneKeyAndTheTablesAreDistinct) {
  std::set<std::pair<std::uint16_t, bool>> seen;
  for (char32_t c = 0x20; c <= 0x7E; ++c) {
    auto mapped = evdev_key_for(Key::character(c));
    ASSERT_TRUE(mapped) << static_cast<int>(c);
    EXPECT_TRUE(seen.insert({mapped->code, mapped->shift}).second) << static_cast<int>(c);
    EXPECT_FALSE(evdev_key_name(mapped->code).empty());
  }
  std::set<std::uint16_t> codes;
  for (const auto& entry : KEY_MAP) {
    EXPECT_TRUE(codes.insert(entry.code).second) << key_name_text(entry.key);
    EXPECT_FALSE(evdev_key_name(entry.code).empty()) << key_name_text(entry.key);
  }
  EXPECT_EQ(evdev_key_name(127), "KEY_COMPOSE");
  EXPECT_EQ(evdev_key_name(743), "BTN_TRIGGER_HAPPY40");
  EXPECT_EQ(evdev_key_name(84), "");
  EXPECT_EQ(evdev_key_name(744), "");
}

}  // namespace
}  // namespace libquorvane::server::uinput

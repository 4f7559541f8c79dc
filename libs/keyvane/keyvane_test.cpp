#include "libs/keyvane/keyvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "libs/keyvane/fake_keyvane.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace keyvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using N = Key::Name;

TEST(KeyTable, NamesKeysymsAndKeyCodes) {
  struct Case {
    Key key;
    std::string_view variant;
    std::string keysym;
    std::optional<std::uint8_t> code;
  };
  const Case cases[] = {
      {Key::named(N::Alt), "Alt", "Alt", 64},
      {Key::named(N::F10), "F10", "F10", 76},
      {Key::named(N::F2), "F2", "F2", 68},
      {Key::named(N::F9), "F9", "F9", 75},
      {Key::named(N::Option), "Option", "Option", std::nullopt},
      {Key::named(N::Junja), "Junja", "", std::nullopt},
      {Key::named(N::Numpad0), "Numpad0", "U30", 90},
      {Key::named(N::Numpad9), "Numpad9", "U39", 81},
      {Key::named(N::Clear), "Clear", "Clear", 8},
      {Key::named(N::Snapshot), "Snapshot", "3270_PrintScreen", 107},
      {Key::named(N::RWin), "RWin", "Super_R", 133},
      {Key::named(N::Windows), "Windows", "Super", 133},
      {Key::named(N::Decimal), "Decimal", "U2E", 91},
      {Key::named(N::RightAlt), "RightAlt", "Alt_R", 108},
      {Key::character(U'\u00e9'), "Layout", "UE9", std::nullopt},
      {Key::character(U'\u20ac'), "Layout", "U20AC", std::nullopt},
      {Key::raw_code(65), "Raw", "65", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(key_variant_name(c.key.name), c.variant);
    EXPECT_EQ(key_variant_from_name(c.variant), c.key.name);
    EXPECT_EQ(xdo_keysym_name(c.key), c.keysym);
    EXPECT_EQ(xtest_keycode(c.key), c.code);
  }
  EXPECT_EQ(key_variant_from_name("alt"), std::nullopt);
  EXPECT_EQ(x_button_number(MouseButton::Back), 8);
  EXPECT_EQ(x_button_number(MouseButton::Forward), 9);
  EXPECT_EQ(x_button_number(MouseButton::ScrollLeft), 6);
}

TEST(KeyvaneX11, KeysTryXTestThenFallBackToLibxdo) {
  auto r = RecordingKeyvane::x11();
  Keyvane& k = *r.keyvane;
  ASSERT_TRUE(k.key_down(Key::named(N::Shift)));
  k.key_up(Key::named(N::Shift));
  ASSERT_TRUE(k.key_down(Key::named(N::Option)));
  ASSERT_TRUE(k.key_down(Key::named(N::Junja)));
  ASSERT_TRUE(k.key_down(Key::raw_code(65)));
  k.key_click(Key::character(U'\u00e9'));
  k.key_click(Key::named(N::Return));
  EXPECT_THAT(r.take(), ElementsAre("xtest 50 down", "xtest 50 up", "xdo key 'Option' down 12000",
                                    "xdo key '' down 12000", "xdo key '65' down 12000",
                                    "xtest char U+00E9 down", "xtest char U+00E9 up",
                                    "xtest 36 down", "xtest 36 up"));

  // Without the XTest context, or with a rejected event, the key goes through libxdo.
  r.devices->rejected_keycodes = {36};
  k.key_click(Key::named(N::Return));
  r.devices->xtest = false;
  k.key_click(Key::character(U'\u00e9'));
  EXPECT_THAT(r.take(), ElementsAre("xdo key 'Return' down 12000", "xdo key 'Return' up 12000",
                                    "xdo key 'UE9' down 12000", "xdo key 'UE9' up 12000"));

  // Without libxdo either, nothing is sent and key_down still succeeds.
  r.devices->xdo = false;
  EXPECT_TRUE(k.key_down(Key::named(N::Option)));
  k.key_sequence("abc");
  EXPECT_THAT(r.take(), IsEmpty());
}

TEST(KeyvaneX11, TextGoesThroughLibxdoUnlessItHoldsANul) {
  auto r = RecordingKeyvane::x11();
  r.keyvane->key_sequence("h\xc3\xa9");
  r.keyvane->key_sequence(std::string_view("a\0b", 3));
  EXPECT_THAT(r.take(), ElementsAre("xdo text 'h\xc3\xa9' 12000"));
}

TEST(KeyvaneX11, WheelClicksButtonsAndClampsTheStepCount) {
  auto r = RecordingKeyvane::x11();
  Keyvane& k = *r.keyvane;
  k.mouse_scroll_y(-3);
  k.mouse_scroll_x(2);
  k.mouse_scroll_y(0);
  EXPECT_THAT(r.take(), ElementsAre("xdo click 4", "xdo click 4", "xdo click 4", "xdo click 7",
                                    "xdo click 7"));
  for (std::int32_t steps : {INT32_MIN, INT32_MAX, -1000000}) {
    k.mouse_scroll_y(steps);
    EXPECT_EQ(r.take().size(), static_cast<std::size_t>(Keyvane::kMaxScrollClicks)) << steps;
    k.mouse_scroll_x(steps);
    EXPECT_EQ(r.take().size(), static_cast<std::size_t>(Keyvane::kMaxScrollClicks)) << steps;
  }
}

TEST(KeyvaneX11, PointerAndButtonsGoToLibxdoWithXButtonNumbers) {
  auto r = RecordingKeyvane::x11();
  Keyvane& k = *r.keyvane;
  k.mouse_move_to(1919, 1079);
  k.mouse_move_relative(5, -5);
  ASSERT_TRUE(k.mouse_down(MouseButton::Back));
  k.mouse_up(MouseButton::Forward);
  k.mouse_click(MouseButton::Right);
  EXPECT_THAT(r.take(), ElementsAre("xdo move 1919 1079", "xdo move_relative 5 -5", "xdo down 8",
                                    "xdo up 9", "xdo click 3"));
  r.devices->xdo = false;
  k.mouse_move_to(1, 1);
  k.mouse_click(MouseButton::Left);
  EXPECT_THAT(r.take(), IsEmpty());
}

TEST(KeyvaneX11, KeyStateReadsTheLibxdoModifierMask) {
  auto r = RecordingKeyvane::x11();
  r.devices->input_state = (1u << 1) | (1u << 6);  // Lock and Mod4
  EXPECT_TRUE(r.keyvane->get_key_state(Key::named(N::CapsLock)));
  EXPECT_TRUE(r.keyvane->get_key_state(Key::named(N::Meta)));
  EXPECT_FALSE(r.keyvane->get_key_state(Key::named(N::Shift)));
  EXPECT_FALSE(r.keyvane->get_key_state(Key::named(N::Tab)));
  r.devices->input_state = 0xFFFFFFFF;
  EXPECT_FALSE(r.keyvane->get_key_state(Key::named(N::Tab)));
  r.devices->xdo = false;
  EXPECT_FALSE(r.keyvane->get_key_state(Key::named(N::CapsLock)));
}

TEST(KeyvaneX11, SeveralKeyStatesComeFromOneReadOfTheMask) {
  auto r = RecordingKeyvane::x11();
  r.devices->input_state = (1u << 2) | (1u << 3) | (1u << 4);  // Control, Mod1, Mod2
  const Key keys[] = {Key::named(N::Shift),    Key::named(N::Control), Key::named(N::Alt),
                      Key::named(N::Meta),     Key::named(N::Tab),     Key::named(N::NumLock),
                      Key::named(N::RightAlt), Key::named(N::CapsLock)};
  EXPECT_THAT(r.keyvane->get_key_states(keys),
              ElementsAre(false, true, true, false, false, true, false, false));
  EXPECT_EQ(r.devices->input_state_reads, 1);
  // Keys the mask does not tell cost no read, and each answer is the single-key one.
  const Key others[] = {Key::named(N::Tab), Key::named(N::RightShift), Key::character(U'a')};
  EXPECT_THAT(r.keyvane->get_key_states(others), ElementsAre(false, false, false));
  EXPECT_THAT(r.keyvane->get_key_states({}), IsEmpty());
  EXPECT_EQ(r.devices->input_state_reads, 1);
  for (const Key& key : keys) {
    EXPECT_EQ(r.keyvane->get_key_state(key), r.keyvane->get_key_states({&key, 1}).front())
        << key_text(key);
  }
  r.devices->xdo = false;
  EXPECT_THAT(r.keyvane->get_key_states(keys), ::testing::Each(false));
}

TEST(KeyvaneCustom, ForwardsToTheInstalledDevices) {
  auto r = RecordingKeyvane::custom();
  Keyvane& k = *r.keyvane;
  EXPECT_FALSE(k.is_x11);
  ASSERT_TRUE(k.key_down(Key::named(N::Shift)));
  k.key_up(Key::character(U'a'));
  k.key_click(Key::raw_code(38));
  k.key_sequence("abc");
  k.mouse_scroll_y(INT32_MIN);
  k.mouse_down(MouseButton::Back).value();
  EXPECT_THAT(r.take(),
              ElementsAre("kbd down Shift", "kbd up Layout(U+0061)", "kbd click Raw(38)",
                          "kbd sequence 'abc'", "mouse scroll_y -2147483648", "mouse down Back"));
  auto* keyboard = dynamic_cast<FakeCustomKeyboard*>(k.custom_keyboard());
  ASSERT_NE(keyboard, nullptr);
  keyboard->down_keys = {N::RightShift, N::Tab};
  const Key keys[] = {Key::named(N::Shift), Key::named(N::RightShift), Key::named(N::Tab)};
  EXPECT_THAT(k.get_key_states(keys), ElementsAre(false, true, true));
  keyboard->key_down_error = "refused";
  auto result = k.key_down(Key::named(N::Alt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refused");
}

TEST(KeyvaneCustom, WithoutDevicesWarnsAndReadsTheLockLeds) {
  test_support::TempDir dir;
  LedFiles leds{(dir.path() / "caps").string(), (dir.path() / "num").string()};
  Keyvane k(nullptr, leds);
  auto& log = vqz_common::log::LogCapture::get();
  log.take();
  EXPECT_TRUE(k.key_down(Key::named(N::Shift)));
  k.key_up(Key::named(N::Shift));
  k.key_click(Key::named(N::Shift));
  k.key_sequence("x");
  k.mouse_move_to(1, 2);
  EXPECT_TRUE(k.mouse_down(MouseButton::Left));
  EXPECT_THAT(log.take(),
              ElementsAre("Keyvane::key_down: no custom_keyboard set for Wayland!",
                          "Keyvane::key_up: no custom_keyboard set for Wayland!",
                          "Keyvane::key_click: no custom_keyboard set for Wayland!",
                          "Keyvane::key_sequence: no custom_keyboard set for Wayland!"));

  auto write = [&](const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  struct Case {
    std::string_view text;
    bool on;
  };
  for (const Case& c : {Case{"1\n", true}, Case{"+1", true}, Case{"1 \t\n", true}, Case{"0", false},
                        Case{"2", false}, Case{" 1", false}, Case{"", false}, Case{"1x", false},
                        Case{"-1", false}, Case{"\xff\xfe", false}, Case{"99999999999", false}}) {
    write(leds.capslock, c.text);
    EXPECT_EQ(k.get_key_state(Key::named(N::CapsLock)), c.on) << c.text;
  }
  write(leds.numlock, "1\n");
  EXPECT_TRUE(k.get_key_state(Key::named(N::NumLock)));
  const Key locks[] = {Key::named(N::CapsLock), Key::named(N::NumLock), Key::named(N::Shift)};
  EXPECT_THAT(k.get_key_states(locks), ElementsAre(false, true, false));
  EXPECT_FALSE(k.get_key_state(Key::named(N::Tab)));
  std::filesystem::remove(leds.capslock);
  EXPECT_FALSE(k.get_key_state(Key::named(N::CapsLock)));
}

}  // namespace
}  // namespace keyvane

// ctest-label: integration
// The input library on a real X server: keys through XTest, characters through the keymap or a
// spare key code (also under the German layout), pointer, wheel, side buttons and modifier state
// through the run-time loaded libxdo, as an X client of ours sees them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "libs/base/process.h"
#include "libs/keyvane/keyvane.h"
#include "libs/keyvane/xtest_keyboard.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/x_input_watcher.h"
#include "tests/support/xvfb_fixture.h"

// libxdo leaves a few small Xlib allocations unreleased; they are the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libX11.so\nleak:libxdo.so\n"; }

namespace keyvane {
namespace {

using N = Key::Name;

using SeenEvent = test_support::XInputEvent;
using Watcher = test_support::XInputWatcher;

std::vector<std::pair<std::uint8_t, std::uint8_t>> keys_of(const std::vector<SeenEvent>& seen) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  for (const auto& s : seen) out.emplace_back(s.type, s.detail);
  return out;
}

class KeyvaneXvfbTest : public test_support::XvfbTest {
 protected:
  void setxkbmap(const std::string& layout) {
    base::ProcessOptions options;
    options.env = xvfb_->env();
    auto out = base::run_process({"setxkbmap", layout}, options);
    ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().message());
  }
};

TEST_F(KeyvaneXvfbTest, KeysReachTheFocusedWindow) {
  Watcher watcher(xvfb_->display());
  auto& log = vqz_common::log::LogCapture::get();
  log.take();
  Keyvane k("x11");
  // The creation reports the libxdo context and checks the pointer's buttons.
  auto lines = log.take_with_levels();
  EXPECT_EQ(vqz_common::log::LogCapture::count(lines, "info xdo context created successfully"), 1u);
  EXPECT_EQ(vqz_common::log::LogCapture::count(lines, "buttons"), 1u)
      << ::testing::PrintToString(lines);
  ASSERT_TRUE(k.x11_devices()->has_xtest());
  ASSERT_TRUE(k.x11_devices()->has_xdo()) << "libxdo3 is a run-time dependency";
  ASSERT_TRUE(k.key_down(Key::named(N::Shift)));
  k.key_click(Key::named(N::Return));
  k.key_up(Key::named(N::Shift));
  k.key_click(Key::named(N::F10));
  auto seen = watcher.drain(6);
  EXPECT_THAT(keys_of(seen),
              ::testing::ElementsAre(std::pair{XCB_KEY_PRESS, 50}, std::pair{XCB_KEY_PRESS, 36},
                                     std::pair{XCB_KEY_RELEASE, 36}, std::pair{XCB_KEY_RELEASE, 50},
                                     std::pair{XCB_KEY_PRESS, 76}, std::pair{XCB_KEY_RELEASE, 76}));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_TRUE(seen[1].state & XCB_MOD_MASK_SHIFT);
  // A key without an XTest code goes by keysym name through libxdo.
  k.key_click(Key::named(N::Select));
  seen = watcher.drain(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, XCB_KEY_PRESS);
  EXPECT_EQ(seen[1].type, XCB_KEY_RELEASE);
  EXPECT_EQ(seen[0].detail, seen[1].detail);
}

TEST_F(KeyvaneXvfbTest, CharactersThroughTheKeymapAndSpareKeyCodes) {
  Watcher watcher(xvfb_->display());
  Keyvane k("x11");
  ASSERT_TRUE(k.x11_devices()->has_xtest());
  k.key_click(Key::character(U'A'));  // Shift + a on the us layout
  auto seen = watcher.drain(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].detail, 50);
  EXPECT_EQ(seen[1].detail, 38);
  EXPECT_TRUE(seen[1].state & XCB_MOD_MASK_SHIFT);

  // é and € are not on the us layout: each is bound to a spare key code while it is typed.
  k.key_click(Key::character(U'\u00e9'));
  k.key_click(Key::character(U'\u20ac'));
  seen = watcher.drain(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].keysym, 0xe9u);
  EXPECT_EQ(seen[2].keysym, 0x10020acu);
  EXPECT_EQ(seen[0].state, 0);
  // Cleared bindings give the key codes back with no symbol.
  k.x11_devices()->clear_remapped_keycodes();
  EXPECT_EQ(watcher.keysym_of(seen[0].detail), 0u);
  EXPECT_EQ(watcher.keysym_of(seen[2].detail), 0u);
}

TEST_F(KeyvaneXvfbTest, ManyMoreCharactersThanSpareKeyCodes) {
  Watcher watcher(xvfb_->display());
  Keyvane k("x11");
  auto xtest = XTestKeyboard::open();
  ASSERT_NE(xtest, nullptr);
  const std::size_t spare = xtest->spare_keycodes().size();
  ASSERT_GT(spare, 0u);
  // Latin Extended-A and Cyrillic: none on the us layout, so every one takes a spare key code in
  // turn, several times round.
  std::vector<char32_t> chars;
  for (char32_t c = 0x100; c < 0x180; ++c) chars.push_back(c);
  for (char32_t c = 0x410; c < 0x450; ++c) chars.push_back(c);
  ASSERT_GT(chars.size(), 3 * spare);
  for (char32_t c : chars) {
    k.key_click(Key::character(c));
    auto seen = watcher.drain(2);
    ASSERT_EQ(seen.size(), 2u) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(seen[0].keysym, 0x1000000u + c);
    EXPECT_EQ(seen[0].detail, seen[1].detail);
  }
  // A character typed again while its binding is still in place reuses it.
  k.key_click(Key::character(chars.back()));
  const auto again = watcher.drain(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].keysym, 0x1000000u + chars.back());
  k.x11_devices()->clear_remapped_keycodes();
  for (std::uint8_t code : xtest->spare_keycodes()) EXPECT_EQ(watcher.keysym_of(code), 0u);
}

// A character held on a spare key code keeps it: other characters typed meanwhile take the
// other spare key codes (none of them is lost to the held key), and when its binding is gone
// (the keymap was loaded again) a repeat moves it to another key code and lets the first go.
// Every key code pressed is released in the end.
TEST_F(KeyvaneXvfbTest, AHeldCharacterKeepsItsKeyCode) {
  Watcher watcher(xvfb_->display());
  Keyvane k("x11");
  auto xtest = XTestKeyboard::open();
  ASSERT_NE(xtest, nullptr);
  const std::size_t spare = xtest->spare_keycodes().size();
  ASSERT_GT(spare, 2u);
  const Key e_acute = Key::character(U'\u00e9');
  ASSERT_TRUE(k.key_down(e_acute));
  std::vector<SeenEvent> all = watcher.drain(1);
  ASSERT_EQ(all.size(), 1u);
  const std::uint8_t first = all[0].detail;
  for (std::size_t i = 0; i < spare; ++i) {
    const auto c = static_cast<char32_t>(0x100 + i);
    k.key_click(Key::character(c));
    auto seen = watcher.drain(2);
    ASSERT_EQ(seen.size(), 2u) << "character " << i;
    EXPECT_NE(seen[0].detail, first);
    EXPECT_EQ(seen[0].keysym, 0x1000000u + c);
    all.insert(all.end(), seen.begin(), seen.end());
  }
  setxkbmap("us");
  ASSERT_TRUE(k.key_down(e_acute));
  k.key_up(e_acute);
  auto seen = watcher.drain(3);
  EXPECT_THAT(keys_of(seen), ::testing::Contains(std::pair{XCB_KEY_RELEASE, first}));
  all.insert(all.end(), seen.begin(), seen.end());
  std::map<std::uint8_t, int> balance;
  for (const auto& s : all) balance[s.detail] += s.type == XCB_KEY_PRESS ? 1 : -1;
  for (const auto& [code, held] : balance) EXPECT_EQ(held, 0) << "key code " << int(code);
  k.x11_devices()->clear_remapped_keycodes();
}

TEST_F(KeyvaneXvfbTest, GermanLayoutTypesTheEuroWithTheLevelThreeKey) {
  setxkbmap("de");
  Watcher watcher(xvfb_->display());
  Keyvane k("x11");
  ASSERT_TRUE(k.x11_devices()->has_xtest());
  k.key_click(Key::character(U'\u20ac'));
  auto seen = watcher.drain(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].detail, 26);  // e, with AltGr (ISO_Level3_Shift) held
  EXPECT_EQ(seen[0].keysym, 0xfe03u);
  // y and z trade places on the German layout.
  k.key_click(Key::character(U'z'));
  seen = watcher.drain(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].detail, 29);
  // é is on no key of it: a spare key code, and given back afterwards.
  k.key_click(Key::character(U'\u00e9'));
  seen = watcher.drain(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].keysym, 0xe9u);
  k.x11_devices()->clear_remapped_keycodes();
  EXPECT_EQ(watcher.keysym_of(seen[0].detail), 0u);
}

TEST_F(KeyvaneXvfbTest, PointerWheelAndButtons) {
  Watcher watcher(xvfb_->display());
  Keyvane k("x11");
  ASSERT_TRUE(k.x11_devices()->has_xdo());
  // Fake motion goes through the server's input queue: the position settles a moment later.
  auto settles_at = [&](std::pair<int, int> at) {
    for (int i = 0; i < 200 && watcher.pointer() != at; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return watcher.pointer() == at;
  };
  k.mouse_move_to(100, 200);
  EXPECT_TRUE(settles_at({100, 200}));
  k.mouse_move_relative(5, -5);
  EXPECT_TRUE(settles_at({105, 195})) << watcher.pointer().first << "," << watcher.pointer().second;
  watcher.drain();
  k.mouse_scroll_y(-2);
  k.mouse_scroll_x(1);
  ASSERT_TRUE(k.mouse_down(MouseButton::Back));
  k.mouse_up(MouseButton::Back);
  k.mouse_click(MouseButton::Forward);
  k.mouse_click(MouseButton::Right);
  std::vector<std::uint8_t> presses;
  for (const auto& s : watcher.drain(12)) {
    if (s.type == XCB_BUTTON_PRESS) presses.push_back(s.detail);
  }
  EXPECT_THAT(presses, ::testing::ElementsAre(4, 4, 7, 8, 9, 3));
}

TEST_F(KeyvaneXvfbTest, KeyStateFollowsTheLockAndModifierKeys) {
  Watcher watcher(xvfb_->display());
  Keyvane k("x11");
  EXPECT_FALSE(k.get_key_state(Key::named(N::CapsLock)));
  k.key_click(Key::named(N::CapsLock));
  EXPECT_TRUE(k.get_key_state(Key::named(N::CapsLock)));
  ASSERT_TRUE(k.key_down(Key::named(N::Control)));
  EXPECT_TRUE(k.get_key_state(Key::named(N::Control)));
  const Key keys[] = {Key::named(N::Shift), Key::named(N::Control), Key::named(N::CapsLock),
                      Key::named(N::Alt)};
  EXPECT_THAT(k.get_key_states(keys), ::testing::ElementsAre(false, true, true, false));
  k.key_up(Key::named(N::Control));
  EXPECT_FALSE(k.get_key_state(Key::named(N::Control)));
  k.key_click(Key::named(N::CapsLock));
  EXPECT_FALSE(k.get_key_state(Key::named(N::CapsLock)));
  EXPECT_FALSE(k.get_key_state(Key::named(N::Tab)));
}

TEST_F(KeyvaneXvfbTest, WithoutXTestTheContextIsAbsent) {
  test_support::XvfbOptions options;
  options.disabled_extensions = {"XTEST"};
  auto plain = test_support::Xvfb::start(options);
  ASSERT_TRUE(plain) << plain.error().message();
  test_support::ScopedEnv env((*plain)->env());
  EXPECT_EQ(XTestKeyboard::open(), nullptr);
  testing::internal::CaptureStdout();
  Keyvane k("x11");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kbd context error\n");
  EXPECT_FALSE(k.x11_devices()->has_xtest());
}

}  // namespace
}  // namespace keyvane

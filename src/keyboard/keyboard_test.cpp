// ctest-label: unit
#include "src/keyboard/keyboard.h"

#include <gtest/gtest.h>

#include <set>

#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/scoped_locale.h"

namespace libquorvane::keyboard {
namespace {

using namespace keys;
using keyvane::Key;
using vqz::ControlKey;
using vqz::KeyboardMode;

class FakeSession final : public KeyboardSession {
 public:
  FakeSession(std::string mode, std::string platform)
      : mode_(std::move(mode)), platform_(std::move(platform)) {}
  std::string keyboard_mode() override { return mode_; }
  void set_mode(std::string mode) { mode_ = std::move(mode); }
  std::string peer_platform() override { return platform_; }
  void send_key_event(const vqz::KeyEvent& event) override { sent.push_back(event); }
  std::vector<vqz::KeyEvent> sent;

 private:
  std::string mode_;
  std::string platform_;
};

class FakeHook final : public GrabHook {
 public:
  void send_grab_command(GrabCommand command) override { commands.push_back(command); }
  std::vector<GrabCommand> commands;
};

// A keyboard on a virtual clock: deferred releases wait in `tasks` until the test runs them.
struct Fixture {
  Fixture() {
    KeyboardDeps deps;
    deps.hook = hook;
    deps.key_state = [this](Key::Name name) { return local.count(name) > 0; };
    deps.kb_layout_type = [this] { return layout_type; };
    deps.clock = &clock;
    deps.run_after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      tasks.push_back({clock.now() + delay, std::move(task)});
    };
    keyboard = std::make_unique<Keyboard>(std::move(deps));
  }
  std::shared_ptr<FakeSession> session(std::string mode, std::string platform) {
    auto s = std::make_shared<FakeSession>(std::move(mode), std::move(platform));
    keyboard->set_current_session(s);
    return s;
  }
  // Advances the clock and runs the deferred tasks that are due.
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->first <= clock.now()) {
        auto task = std::move(it->second);
        it = tasks.erase(it);
        task();
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<FakeHook> hook = std::make_shared<FakeHook>();
  std::set<Key::Name> local;
  std::string layout_type;
  base::FakeClock clock;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks;
  std::unique_ptr<Keyboard> keyboard;
};

HookEvent key_event(HookEventType type, std::uint16_t linux_code,
                    std::optional<std::string> text = std::nullopt, std::uint32_t keysym = 0) {
  HookEvent e;
  e.type = type;
  e.key = HookKey::named(linux_code);
  e.position_code = linux_code + 8u;
  e.platform_code = keysym;
  if (text) e.text = HookText{text, {}, false};
  return e;
}
HookEvent press(std::uint16_t code, std::optional<std::string> text = std::nullopt) {
  return key_event(HookEventType::KeyPress, code, std::move(text));
}
HookEvent release(std::uint16_t code, std::optional<std::string> text = std::nullopt) {
  return key_event(HookEventType::KeyRelease, code, std::move(text));
}

vqz::KeyEvent control(ControlKey key, bool down, std::vector<ControlKey> modifiers = {},
                      KeyboardMode mode = KeyboardMode::Legacy) {
  vqz::KeyEvent e;
  e.set_control_key(key);
  e.down = down;
  e.modifiers = std::move(modifiers);
  e.mode = mode;
  return e;
}
vqz::KeyEvent chr(std::uint32_t c, bool down, KeyboardMode mode,
                  std::vector<ControlKey> modifiers = {}) {
  vqz::KeyEvent e;
  e.set_chr(c);
  e.down = down;
  e.modifiers = std::move(modifiers);
  e.mode = mode;
  return e;
}
vqz::KeyEvent seq(std::string text) {
  vqz::KeyEvent e;
  e.set_seq(std::move(text));
  e.down = true;
  e.mode = KeyboardMode::Translate;
  return e;
}

TEST(KeyboardModes, ByVersionAndPlatform) {
  const auto v = [](std::string_view text) { return vqz_common::config::version_number(text); };
  using M = KeyboardMode;
  struct Case {
    const char* version;
    const char* platform;
    std::vector<M> modes;
  } cases[] = {
      {"1.1.9", "windows", {M::Legacy}},
      {"1.2.0", "windows", {M::Legacy, M::Map, M::Translate, M::Auto}},
      {"1.2.0", "Android", {M::Legacy, M::Translate, M::Auto}},
      {"1.2.0", "ANDROID", {M::Legacy, M::Translate, M::Auto}},
      {"1.2.0-beta", "linux", {M::Legacy, M::Map, M::Translate, M::Auto}},
      {"x", "macos", {M::Legacy}},
      {"1.10.0", "macos", {M::Legacy, M::Map, M::Translate, M::Auto}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyboard_modes_for_peer(v(c.version), c.platform), c.modes)
        << c.version << c.platform;
  }
  EXPECT_EQ(keyboard_mode_from_name("translate"), M::Translate);
  EXPECT_EQ(keyboard_mode_from_name("Map"), std::nullopt);
}

// A session window runs in the user's locale, where a Turkish tolower keeps the "I" of a peer's
// platform text.
TEST(KeyboardModes, PlatformCaseInATurkishLocale) {
  test_support::ScopedLocale turkish("tr_TR");
  if (!turkish.unavailable_reason().empty()) GTEST_SKIP() << turkish.unavailable_reason();
  using M = KeyboardMode;
  EXPECT_EQ(keyboard_modes_for_peer(vqz_common::config::version_number("1.2.0"), "ANDROID"),
            (std::vector{M::Legacy, M::Translate, M::Auto}));
  EXPECT_EQ(normalized_platform("WIN DOWS"), "windows");
}

TEST(KeyTranslation, EachPeerPlatform) {
  PeerKeyContext context;
  std::string layout;
  context.kb_layout_type = [&] { return layout; };
  context.held_modifiers = [] { return std::vector<ControlKey>{ControlKey::Control}; };
  vqz::KeyEvent tmpl;
  tmpl.mode = KeyboardMode::Map;
  tmpl.press = true;
  auto mapped = [&](std::string_view platform, HookEvent e) -> std::optional<std::uint32_t> {
    auto out = map_key_event_to_peer(platform, e, tmpl, context);
    if (out.empty()) return std::nullopt;
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].press);  // the template's fields stay
    EXPECT_EQ(out[0].mode, KeyboardMode::Map);
    return out[0].chr();
  };
  EXPECT_EQ(mapped("linux", press(KEY_A)), 38u);
  EXPECT_EQ(mapped("ios", press(KEY_A)), 38u);
  EXPECT_EQ(mapped("windows", press(KEY_A)), 0x1Eu);
  EXPECT_EQ(mapped("windows", press(KEY_RIGHTCTRL)), 0xE01Du);
  EXPECT_EQ(mapped("android", press(KEY_A)), 29u);
  EXPECT_EQ(mapped("macos", press(KEY_A)), 0u);
  EXPECT_EQ(mapped("macos", press(KEY_GRAVE)), 50u);
  EXPECT_EQ(mapped("macos", press(KEY_HENKAN)), 104u);
  EXPECT_EQ(mapped("macos", press(KEY_MUHENKAN)), 102u);
  layout = "iso";
  EXPECT_EQ(mapped("macos", press(KEY_GRAVE)), 50u);
  layout = "ISO";  // the ISO keyboard swaps the section and grave keys
  EXPECT_EQ(mapped("macos", press(KEY_GRAVE)), 10u);
  EXPECT_EQ(mapped("macos", press(KEY_102ND)), 50u);
  EXPECT_EQ(mapped("macos", press(KEY_A)), 0u);

  // An unknown key: nothing for windows and macos, its position code for linux.
  HookEvent unknown = press(KEY_A);
  unknown.key = HookKey::unknown(250);
  unknown.position_code = 250;
  EXPECT_EQ(mapped("windows", unknown), std::nullopt);
  layout.clear();
  EXPECT_EQ(mapped("macos", unknown), std::nullopt);
  EXPECT_EQ(mapped("linux", unknown), 250u);
  EXPECT_EQ(mapped("android", press(KEY_F13)), std::nullopt);

  HookEvent mouse;
  mouse.type = HookEventType::Other;
  EXPECT_TRUE(map_key_event_to_peer("linux", mouse, tmpl, context).empty());

  // Pause for "windows" is its own control key with the held modifiers; "Windows" maps it.
  auto pause = map_key_event_to_peer("windows", press(KEY_PAUSE), tmpl, context);
  ASSERT_EQ(pause.size(), 1u);
  EXPECT_EQ(pause[0], control(ControlKey::Pause, true, {ControlKey::Control}));
  auto capital = map_key_event_to_peer("Windows", press(KEY_PAUSE), tmpl, context);
  ASSERT_EQ(capital.size(), 1u);
  EXPECT_EQ(capital[0].chr(), KEY_PAUSE + 8u);

  std::vector<vqz::KeyEvent> texts;
  push_text_event(HookText{std::string(), {}, false}, tmpl, texts);
  push_text_event(std::nullopt, tmpl, texts);
  EXPECT_TRUE(texts.empty());
  push_text_event(HookText{std::string("\xC3\xA9"), {}, false}, tmpl, texts);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].seq(), "\xC3\xA9");
  EXPECT_TRUE(texts[0].down);
}

TEST(ControllingKeyboard, LegacyModeOnAWindowsPeer) {
  Fixture f;
  auto s = f.session("legacy", "Windows");
  auto& k = *f.keyboard;

  // Auto-repeat of a held Shift: one press, then the release.
  k.grab_key_event(press(KEY_LEFTSHIFT));
  k.grab_key_event(press(KEY_LEFTSHIFT));
  k.grab_key_event(press(KEY_LEFTSHIFT));
  k.grab_key_event(release(KEY_LEFTSHIFT));
  EXPECT_EQ(s->sent,
            (std::vector{control(ControlKey::Shift, true), control(ControlKey::Shift, false)}));
  s->sent.clear();

  // Ctrl+Alt held locally: Delete's press and release are two CtrlAltDel messages.
  f.local = {Key::Name::Control, Key::Name::Alt};
  k.grab_key_event(press(KEY_DELETE));
  k.grab_key_event(release(KEY_DELETE));
  EXPECT_EQ(s->sent,
            (std::vector{ctrl_alt_del_key_event("Windows"), ctrl_alt_del_key_event("Windows")}));
  s->sent.clear();

  // Numeric pad 7: Home with NumLock off; Numpad7 and the NumLock modifier with it on.
  f.local = {};
  k.grab_key_event(press(KEY_KP7));
  f.local = {Key::Name::NumLock};
  k.grab_key_event(press(KEY_KP7));
  k.grab_key_event(press(KEY_KP5));
  EXPECT_EQ(s->sent, (std::vector{control(ControlKey::Home, true),
                                  control(ControlKey::Numpad7, true, {ControlKey::NumLock}),
                                  control(ControlKey::Numpad5, true, {ControlKey::NumLock})}));
  s->sent.clear();
  f.local = {};
  k.grab_key_event(press(KEY_KP5));
  k.grab_key_event(press(KEY_KPDOT));
  EXPECT_EQ(s->sent,
            (std::vector{control(ControlKey::Clear, true), control(ControlKey::Delete, true)}));
  s->sent.clear();

  // Characters: the text decides, then the US position; Caps Lock rides along on letters.
  f.local = {Key::Name::CapsLock};
  k.grab_key_event(press(KEY_A, "A"));
  k.grab_key_event(press(KEY_E, "\xC3\xA9"));      // two bytes
  k.grab_key_event(press(KEY_E, "\xE2\x82\xAC"));  // three bytes: the position decides
  k.grab_key_event(press(KEY_GRAVE, "\xC2\xB7"));  // U+00B7 is sent as the grave accent
  k.grab_key_event(press(KEY_102ND));              // no text, no US character
  k.grab_key_event(press(KEY_CAPSLOCK));
  EXPECT_EQ(s->sent, (std::vector{chr('A', true, KeyboardMode::Legacy, {ControlKey::CapsLock}),
                                  chr(0xE9, true, KeyboardMode::Legacy, {ControlKey::CapsLock}),
                                  chr('e', true, KeyboardMode::Legacy, {ControlKey::CapsLock}),
                                  chr('`', true, KeyboardMode::Legacy)}));
  s->sent.clear();

  // Meta+L locks the screen on a Windows peer; the tracked Control modifier rides on a letter.
  f.local = {Key::Name::Meta};
  k.grab_key_event(press(KEY_L, "l"));
  k.grab_key_event(press(KEY_L));
  f.local = {};
  k.grab_key_event(press(KEY_LEFTCTRL));
  k.grab_key_event(press(KEY_C, "c"));
  EXPECT_EQ(s->sent, (std::vector{lock_screen_key_event(), lock_screen_key_event(),
                                  control(ControlKey::Control, true),
                                  chr('c', true, KeyboardMode::Legacy, {ControlKey::Control})}));
}

TEST(ControllingKeyboard, LegacyModeElsewhere) {
  Fixture f;
  auto s = f.session("legacy", "Linux");
  f.local = {Key::Name::Control, Key::Name::Alt};
  f.keyboard->grab_key_event(press(KEY_DELETE));
  f.local = {};
  f.keyboard->grab_key_event(press(KEY_KP7));
  EXPECT_EQ(s->sent,
            (std::vector{control(ControlKey::Delete, true, {ControlKey::Alt, ControlKey::Control}),
                         control(ControlKey::Numpad7, true)}));
  EXPECT_EQ(ctrl_alt_del_key_event("Linux").modifiers,
            (std::vector{ControlKey::Alt, ControlKey::Control}));
  EXPECT_TRUE(ctrl_alt_del_key_event("Linux").press);
}

TEST(ControllingKeyboard, MapModeNormalisesThePlatform) {
  struct Case {
    const char* platform;
    std::uint32_t a;
  } cases[] = {{"Linux", 38}, {"Windows", 0x1E}, {"Mac OS", 0}, {"Android", 29}};
  for (const auto& c : cases) {
    Fixture f;
    auto s = f.session("map", c.platform);
    f.local = {Key::Name::CapsLock};
    f.keyboard->grab_key_event(press(KEY_A, "a"));
    f.keyboard->grab_key_event(release(KEY_A, "a"));
    EXPECT_EQ(s->sent, (std::vector{chr(c.a, true, KeyboardMode::Map, {ControlKey::CapsLock}),
                                    chr(c.a, false, KeyboardMode::Map, {ControlKey::CapsLock})}))
        << c.platform;
  }
  Fixture f;
  auto s = f.session("map", "Windows");
  f.keyboard->grab_key_event(press(KEY_RIGHTCTRL));
  f.keyboard->grab_key_event(press(KEY_PAUSE));
  EXPECT_EQ(s->sent.back(), control(ControlKey::Pause, true, {ControlKey::Control}));
}

TEST(ControllingKeyboard, TranslateMode) {
  Fixture f;
  auto s = f.session("translate", "Windows");
  auto& k = *f.keyboard;
  f.local = {Key::Name::CapsLock, Key::Name::NumLock};
  k.grab_key_event(press(KEY_E, "\xC3\xA9"));
  k.grab_key_event(release(KEY_E, "\xC3\xA9"));
  HookEvent dead = press(KEY_LEFTBRACE, "\xCB\x86");
  dead.text->dead = true;
  k.grab_key_event(dead);
  k.grab_key_event(key_event(HookEventType::KeyPress, KEY_RIGHTALT, std::nullopt, 0xFE03));
  k.grab_key_event(key_event(HookEventType::KeyRelease, KEY_RIGHTALT, std::nullopt, 0xFE03));
  k.grab_key_event(press(KEY_KP1, "1"));
  k.grab_key_event(press(KEY_F1));
  EXPECT_EQ(s->sent, (std::vector{seq("\xC3\xA9"), chr(0x12, false, KeyboardMode::Translate),
                                  chr(0x4F, true, KeyboardMode::Translate, {ControlKey::NumLock}),
                                  chr(0x3B, true, KeyboardMode::Translate)}));
}

// A key is released in the mode it was pressed in, also when the session's mode changed while
// it was held: the peer would otherwise keep the press of the old mode down.
TEST(ControllingKeyboard, ModeSwitchWhileAKeyIsHeld) {
  Fixture f;
  auto s = f.session("legacy", "Linux");
  auto& k = *f.keyboard;
  const auto one = GrabOwner::of_session(7);
  k.client_keyboard_grab(GrabRequest::Run, "legacy", one);
  k.grab_key_event(press(KEY_LEFTCTRL));
  k.grab_key_event(press(KEY_A, "a"));
  s->set_mode("map");
  s->sent.clear();
  k.grab_key_event(release(KEY_LEFTCTRL));
  EXPECT_EQ(s->sent, (std::vector{control(ControlKey::Control, false)}));
  k.grab_key_event(press(KEY_S, "s"));
  s->sent.clear();
  // The grab release lets go of A as a legacy key and of S as a mapped one.
  f.advance(std::chrono::milliseconds(300));
  k.client_keyboard_grab(GrabRequest::Wait, "map", one);
  EXPECT_EQ(s->sent, (std::vector{chr(U'a', false, KeyboardMode::Legacy),
                                  chr(KEY_S + 8, false, KeyboardMode::Map)}));
  EXPECT_EQ(k.pressed_key_count(), 0u);
}

TEST(ControllingKeyboard, UnknownAndNonKeyEvents) {
  vqz_common::log::LogCapture::get().take();
  Fixture f;
  auto s = f.session("map", "Linux");
  HookEvent wheel;
  wheel.type = HookEventType::Other;
  EXPECT_EQ(f.keyboard->grab_key_event(wheel), wheel);
  HookEvent unknown = press(KEY_A);
  unknown.key = HookKey::unknown(250);
  EXPECT_EQ(f.keyboard->grab_key_event(unknown), std::nullopt);
  EXPECT_TRUE(s->sent.empty());
  EXPECT_EQ(
      vqz_common::log::LogCapture::count(vqz_common::log::LogCapture::get().take(), "unknown key"),
      1u);

  // Without a session: legacy mode, nothing sent, nothing fails.
  f.keyboard->clear_current_session(s.get());
  f.keyboard->grab_key_event(press(KEY_A, "a"));
  EXPECT_TRUE(s->sent.empty());
}

TEST(KeyNames, Table) {
  const auto& map = key_name_map();
  EXPECT_EQ(map.size(), 118u);
  EXPECT_EQ(map.at("VK_A"), KeyNameValue(U'a'));
  EXPECT_EQ(map.at("VK_PLUS"), KeyNameValue(U'='));
  EXPECT_EQ(map.at("VK_MENU"), KeyNameValue(ControlKey::Alt));
  EXPECT_EQ(map.at("CTRL_ALT_DEL"), KeyNameValue(ControlKey::CtrlAltDel));
  EXPECT_EQ(map.count("VK_a"), 0u);
}

std::vector<std::string> grab_lines() {
  std::vector<std::string> out;
  for (auto& line : vqz_common::log::LogCapture::get().take()) {
    if (line.starts_with("[grab]")) out.push_back(line);
  }
  return out;
}

TEST(GrabSwitching, DebounceAndDeferredRelease) {
  vqz_common::log::LogCapture::get().take();
  Fixture f;
  auto s = f.session("legacy", "Windows");
  auto& k = *f.keyboard;
  const auto one = GrabOwner::of_session(0x1a);

  k.client_keyboard_grab(GrabRequest::Run, "legacy", one);
  EXPECT_EQ(f.hook->commands, std::vector{GrabCommand::Enable});
  k.grab_key_event(press(KEY_LEFTCTRL));
  f.advance(std::chrono::milliseconds(100));
  // Focus lost and regained within the debounce: no release, the deferred task is cancelled.
  k.client_keyboard_grab(GrabRequest::Wait, "legacy", one);
  EXPECT_TRUE(k.release_pending());
  k.client_keyboard_grab(GrabRequest::Wait, "legacy", one);
  f.advance(std::chrono::milliseconds(100));
  k.client_keyboard_grab(GrabRequest::Run, "legacy", one);
  f.advance(std::chrono::milliseconds(300));
  EXPECT_EQ(k.grab_owner(), one);
  EXPECT_EQ(f.hook->commands, std::vector{GrabCommand::Enable});
  EXPECT_EQ(grab_lines(),
            (std::vector<std::string>{
                "[grab] Run(0x1a): prev_owner=none, mode=legacy",
                "[grab] Wait(0x1a): debounced (100ms < 300ms), scheduling deferred release",
                "[grab] Wait(0x1a): debounced, deferred release already pending",
                "[grab] Run(0x1a): already owner, refresh debounce",
                "[grab] Wait(0x1a): deferred release cancelled (grab refreshed)"}));

  // A Wait inside the debounce that nobody cancels releases 350 ms after the Run.
  f.advance(std::chrono::milliseconds(1000));
  k.client_keyboard_grab(GrabRequest::Run, "legacy", one);
  f.advance(std::chrono::milliseconds(299));
  k.client_keyboard_grab(GrabRequest::Wait, "legacy", one);
  s->sent.clear();
  f.advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(k.grab_owner().has_value());
  f.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(k.grab_owner().has_value());
  EXPECT_EQ(f.hook->commands, (std::vector{GrabCommand::Enable, GrabCommand::Disable}));
  EXPECT_EQ(s->sent, std::vector{control(ControlKey::Control, false)});  // the held key
  EXPECT_EQ(k.pressed_key_count(), 0u);
  EXPECT_EQ(grab_lines().back(), "[grab] Wait(0x1a): deferred release");
}

TEST(GrabSwitching, ReleaseAfterTheDebounceReleasesHeldKeys) {
  Fixture f;
  auto s = f.session("map", "Linux");
  auto& k = *f.keyboard;
  const auto one = GrabOwner::of_session(7);
  k.client_keyboard_grab(GrabRequest::Run, "map", one);
  k.grab_key_event(press(KEY_LEFTALT));
  k.grab_key_event(press(KEY_LEFTCTRL));
  s->sent.clear();
  f.advance(std::chrono::milliseconds(300));
  k.client_keyboard_grab(GrabRequest::Wait, "map", one);
  EXPECT_EQ(f.hook->commands, (std::vector{GrabCommand::Enable, GrabCommand::Disable}));
  // Control released; left Alt released, pressed and released again.
  EXPECT_EQ(s->sent, (std::vector{chr(KEY_LEFTCTRL + 8, false, KeyboardMode::Map),
                                  chr(KEY_LEFTALT + 8, false, KeyboardMode::Map),
                                  chr(KEY_LEFTALT + 8, true, KeyboardMode::Map),
                                  chr(KEY_LEFTALT + 8, false, KeyboardMode::Map)}));
  EXPECT_FALSE(k.modifier_pressed(KEY_LEFTALT));
  EXPECT_EQ(k.pressed_key_count(), 0u);
  EXPECT_TRUE(f.tasks.empty());
}

TEST(GrabSwitching, HandOffBetweenTwoWindows) {
  vqz_common::log::LogCapture::get().take();
  Fixture f;
  auto& k = *f.keyboard;
  const auto one = GrabOwner::of_session(1);
  const auto two = GrabOwner::of_session(2);
  k.client_keyboard_grab(GrabRequest::Run, "map", one);
  k.client_keyboard_grab(GrabRequest::Run, "map", two);
  k.client_keyboard_grab(GrabRequest::Wait, "map", one);
  EXPECT_EQ(f.hook->commands,
            (std::vector{GrabCommand::Enable, GrabCommand::Disable, GrabCommand::Enable}));
  EXPECT_EQ(k.grab_owner(), two);
  EXPECT_EQ(grab_lines(), (std::vector<std::string>{"[grab] Run(0x1): prev_owner=none, mode=map",
                                                    "[grab] Run(0x2): prev_owner=0x1, mode=map",
                                                    "[grab] handoff: disable_grab before re-grab",
                                                    "[grab] Wait(0x1): ignored, owner=0x2"}));
  EXPECT_EQ(grab_owner_text(GrabOwner{1, 0xab}), "0x100000000000000ab");
}

// A window closed within the debounce: its deferred release comes after the keyboard is gone
// and must leave it alone (it ran on the freed keyboard before).
TEST(GrabSwitching, ADeferredReleaseAfterTheKeyboardIsGoneDoesNothing) {
  Fixture f;
  auto s = f.session("map", "Linux");
  f.keyboard->client_keyboard_grab(GrabRequest::Run, "map", GrabOwner::of_session(9));
  f.keyboard->grab_key_event(press(KEY_A));
  f.advance(std::chrono::milliseconds(100));
  f.keyboard->client_keyboard_grab(GrabRequest::Wait, "map", GrabOwner::of_session(9));
  ASSERT_EQ(f.tasks.size(), 1u);
  f.keyboard.reset();
  s->sent.clear();
  f.advance(std::chrono::milliseconds(350));
  EXPECT_TRUE(f.tasks.empty());
  EXPECT_EQ(f.hook->commands, std::vector{GrabCommand::Enable});
  EXPECT_TRUE(s->sent.empty());
}

TEST(GrabSwitching, SessionEndGivesTheGrabBack) {
  Fixture f;
  auto s = f.session("map", "Linux");
  {
    SessionKeyboardGuard guard(*f.keyboard, s, 9);
    f.keyboard->client_keyboard_grab(GrabRequest::Run, "map", GrabOwner::of_session(9));
    f.keyboard->grab_key_event(press(KEY_A));
  }
  // The session ended right after the Run: the release is deferred, never skipped.
  EXPECT_TRUE(f.keyboard->grab_owner().has_value());
  f.advance(std::chrono::milliseconds(350));
  EXPECT_FALSE(f.keyboard->grab_owner().has_value());
  EXPECT_EQ(f.hook->commands, (std::vector{GrabCommand::Enable, GrabCommand::Disable}));
  EXPECT_EQ(f.keyboard->current_session(), nullptr);
}

// Key events from the hook's thread, focus changes from two windows and deferred releases on
// threads of their own: no event is lost or stuck and the grab ends released.
TEST(GrabSwitching, ConcurrentKeysAndFocusChanges) {
  KeyboardDeps deps;
  auto hook = std::make_shared<FakeHook>();
  std::mutex hook_mutex;
  struct LockedHook final : GrabHook {
    std::mutex* m;
    std::shared_ptr<FakeHook> inner;
    void send_grab_command(GrabCommand c) override {
      std::lock_guard lock(*m);
      inner->send_grab_command(c);
    }
  };
  auto locked = std::make_shared<LockedHook>();
  locked->m = &hook_mutex;
  locked->inner = hook;
  deps.hook = locked;
  std::vector<std::thread> deferred;
  std::mutex deferred_mutex;
  deps.run_after = [&](std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(deferred_mutex);
    deferred.emplace_back([delay, task = std::move(task)] {
      std::this_thread::sleep_for(delay / 50);
      task();
    });
  };
  Keyboard k(std::move(deps));
  struct CountingSession final : KeyboardSession {
    std::string keyboard_mode() override { return "map"; }
    std::string peer_platform() override { return "Linux"; }
    void send_key_event(const vqz::KeyEvent&) override { ++sent; }
    std::atomic<int> sent{0};
  };
  auto session = std::make_shared<CountingSession>();
  k.set_current_session(session);
  std::thread typist([&] {
    for (int i = 0; i < 3000; ++i) {
      k.grab_key_event(press(static_cast<std::uint16_t>(KEY_Q + i % 10)));
      k.grab_key_event(release(static_cast<std::uint16_t>(KEY_Q + i % 10)));
    }
  });
  std::thread focus([&] {
    for (int i = 0; i < 1000; ++i) {
      const auto owner = GrabOwner::of_session(1 + i % 2);
      k.client_keyboard_grab(GrabRequest::Run, "map", owner);
      k.client_keyboard_grab(GrabRequest::Wait, "map", owner);
    }
  });
  typist.join();
  focus.join();
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(deferred_mutex);
      if (deferred.empty()) break;
      t = std::move(deferred.back());
      deferred.pop_back();
    }
    t.join();
  }
  EXPECT_FALSE(k.grab_owner().has_value());
  EXPECT_EQ(k.pressed_key_count(), 0u);
  EXPECT_GE(session->sent.load(), 6000);
  std::lock_guard lock(hook_mutex);
  EXPECT_EQ(hook->commands.back(), GrabCommand::Disable);
}

}  // namespace
}  // namespace libquorvane::keyboard

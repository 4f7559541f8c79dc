#include "src/server/input_service/input_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/server/input_service/input_service_fixture.h"

namespace libquorvane::server::input_service {
namespace {

using keyvane::Key;
using keyvane::MouseButton;
using Name = keyvane::Key::Name;
using vqz::ControlKey;
using vqz_common::log::LogCapture;
using namespace std::chrono_literals;
using namespace fixture;

// ---------------------------------------------------------------------------------------------

TEST(InputMouseTest, MasksButtonsWheelAndRelativeMoves) {
  struct Case {
    const char* name;
    std::int32_t mask, x, y;
    std::vector<ControlKey> modifiers;
    std::set<std::string> held_before;
    Ops expected;
  };
  const std::vector<Case> cases = {
      {"down left", 0x09, 0, 0, {}, {}, {"mdown Left"}},
      {"down right", 0x11, 0, 0, {}, {}, {"mdown Right"}},
      {"up wheel button", 0x22, 0, 0, {}, {}, {"mup Middle"}},
      {"down back", 0x41, 0, 0, {}, {}, {"mdown Back"}},
      {"up forward", 0x82, 0, 0, {}, {}, {"mup Forward"}},
      {"two buttons at once", 0x19, 0, 0, {}, {}, {}},
      {"no button", 0x01, 0, 0, {}, {}, {}},
      {"negative mask", -7, 0, 0, {}, {}, {}},
      {"type 6", 0x0E, 5, 5, {}, {}, {}},
      {"type 7", 0x0F, 5, 5, {}, {}, {}},
      {"wheel up", 0x03, 0, 2, {}, {}, {"scrolly -2"}},
      {"wheel left", 0x03, -1, 0, {}, {}, {"scrollx 1"}},
      {"wheel both", 0x03, 3, -4, {}, {}, {"scrolly 4", "scrollx -3"}},
      {"trackpad", 0x04, 0, 1, {}, {}, {"scrolly -1"}},
      {"wheel clamped", 0x03, INT32_MIN, INT32_MAX, {}, {}, {"scrolly -64", "scrollx 64"}},
      {"relative clamped", 0x05, 25000, -3, {}, {}, {"rel 10000,-3"}},
      {"relative clamped low", 0x05, INT32_MIN, 10000, {}, {}, {"rel -10000,10000"}},
      {"move", 0x00, 100, 200, {}, {}, {"move 100,200"}},
      {"modifiers around a button",
       0x09,
       0,
       0,
       {ControlKey::Shift, ControlKey::CapsLock},
       {},
       {"down Shift", "mdown Left", "up Shift"}},
      {"held modifier not pressed again",
       0x09,
       0,
       0,
       {ControlKey::Shift, ControlKey::Control},
       {"Shift"},
       {"down Control", "mdown Left", "up Control"}},
      {"stale local modifier released first",
       0x09,
       0,
       0,
       {ControlKey::Alt},
       {"Control"},
       {"up Control", "down Alt", "mdown Left", "up Alt"}},
      {"modifiers only for a button down", 0x0A, 0, 0, {ControlKey::Shift}, {}, {"mup Left"}},
      {"unknown and lock values skipped",
       0x09,
       0,
       0,
       {ControlKey::NumLock, static_cast<ControlKey>(500), ControlKey::Menu},
       {},
       {"down Alt", "mdown Left", "up Alt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.desk->down = c.held_before;
    rig.mouse(c.mask, c.x, c.y, c.modifiers);
    EXPECT_EQ(rig.desk->take(), c.expected);
  }
}

TEST(InputMouseTest, ModifierThatCannotBePressedIsNotReleased) {
  Rig rig;
  rig.desk->refuse_down = {"Shift"};
  rig.mouse(0x09, 0, 0, {ControlKey::Shift, ControlKey::Alt});
  EXPECT_EQ(rig.desk->take(), (Ops{"down Alt", "mdown Left", "up Alt"}));
}

TEST(InputMouseTest, WaylandServerRemapsAbsoluteMovesAfterALayoutChange) {
  using pixora::wayland::DisplayRect;
  for (auto desktop : {Desktop::WaylandServer, Desktop::X11, Desktop::WaylandClient}) {
    Rig rig(desktop);
    rig.remap.remap_active = true;
    rig.remap.peer_layout = {DisplayRect{"A", 0, 0, 1920, 1080}};
    rig.remap.desktop_layout = {DisplayRect{"A", 1920, 0, 960, 540}};
    rig.mouse(0x00, 1919, 1079, {}, 4);
    rig.mouse(0x00, 1920, 0, {}, 4);
    if (desktop == Desktop::WaylandServer) {
      EXPECT_EQ(rig.desk->take(), (Ops{"move 2879,539", "move 1920,0"}));
      rig.mouse(0x00, 0, 0, {}, 4);
      EXPECT_EQ(rig.service->latest_peer_input(), (LatestPeerInput{1000, 4, 1920, 0}));
      rig.remap.remap_active = false;
      rig.mouse(0x00, 1919, 1079, {}, 4);
      EXPECT_EQ(rig.desk->take().back(), "move 1919,1079");
    } else {
      EXPECT_EQ(rig.desk->take(), (Ops{"move 1919,1079", "move 1920,0"}));
    }
  }
}

TEST(InputMouseTest, RemapTable) {
  using pixora::wayland::DisplayRect;
  struct Case {
    const char* name;
    std::vector<DisplayRect> peer, desk;
    std::int32_t x, y;
    std::pair<std::int32_t, std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"by name, second display",
       {{"A", 0, 0, 100, 100}, {"B", 100, 0, 100, 100}},
       {{"B", 0, 0, 201, 201}, {"A", 201, 0, 100, 100}},
       199,
       99,
       {200, 200}},
      {"no counterpart", {{"A", 0, 0, 100, 100}}, {{"B", 0, 0, 50, 50}}, 10, 10, {10, 10}},
      {"unnamed by index",
       {{"", 0, 0, 100, 100}, {"", 100, 0, 100, 100}},
       {{"", 0, 0, 100, 100}, {"", 500, 500, 100, 100}},
       110,
       10,
       {510, 510}},
      {"unnamed, lengths differ", {{"", 0, 0, 100, 100}}, {{"", 50, 50, 10, 10}, {}}, 5, 5, {5, 5}},
      {"one pixel wide", {{"A", 0, 0, 1, 100}}, {{"A", 40, 0, 300, 100}}, 0, 50, {40, 50}},
      {"far corner in 64 bits",
       {{"A", 0, 0, INT32_MAX, 2}},
       {{"A", 0, 0, INT32_MAX, 2}},
       INT32_MAX - 1,
       1,
       {INT32_MAX - 1, 1}},
      {"outside", {{"A", 0, 0, 100, 100}}, {{"A", 9, 9, 10, 10}}, -1, 0, {-1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remap_pointer_position(c.x, c.y, c.peer, c.desk), c.expected);
  }
}

TEST(InputMouseTest, OverlayCursorAndRelativeConnections) {
  Rig rig;
  rig.mouse(0x00, 30, 40, {}, 2, true);
  ASSERT_EQ(rig.desk->overlays.size(), 1u);
  EXPECT_EQ(rig.desk->overlays[0].first, "2-cursor");
  EXPECT_EQ(rig.desk->overlays[0].second.x, 30.0f);
  EXPECT_EQ(rig.desk->overlays[0].second.buttons, 0);
  EXPECT_EQ(rig.desk->overlays[0].second.text, "peer");
  EXPECT_EQ(rig.desk->overlays[0].second.argb, 0xFF00FF00u);

  // A left release at (0, 0) draws at the last peer position.
  rig.mouse(0x0A, 0, 0, {}, 2, true);
  ASSERT_EQ(rig.desk->overlays.size(), 2u);
  EXPECT_EQ(rig.desk->overlays[1].second.x, 30.0f);
  EXPECT_EQ(rig.desk->overlays[1].second.y, 40.0f);
  EXPECT_EQ(rig.desk->overlays[1].second.buttons, 1);

  // Other buttons and the wheel draw nothing.
  rig.mouse(0x12, 0, 0, {}, 2, true);
  rig.mouse(0x03, 0, 1, {}, 2, true);
  EXPECT_EQ(rig.desk->overlays.size(), 2u);

  // A relative move never draws and keeps the connection silent until its next absolute move;
  // the position read after it is stored.
  rig.mouse(0x05, 1, 1, {}, 2, true);
  EXPECT_EQ(rig.service->latest_peer_input(), (LatestPeerInput{1000, 2, 7, 8}));
  rig.mouse(0x0A, 0, 0, {}, 2, true);
  EXPECT_EQ(rig.desk->overlays.size(), 2u);
  rig.desk->pointer.reset();
  rig.mouse(0x05, 1, 1, {}, 2, true);
  EXPECT_EQ(rig.service->latest_peer_input(), (LatestPeerInput{1000, 2, 7, 8}));
  rig.mouse(0x00, 5, 6, {}, 2, true);
  EXPECT_EQ(rig.desk->overlays.size(), 3u);
  rig.service->set_relative_mouse_active(2, true);
  rig.service->set_relative_mouse_active(2, false);
  EXPECT_FALSE(rig.service->relative_mouse_active(2));

  // Without simulation the overlay is still drawn and nothing is injected.
  rig.desk->take();
  vqz::MouseEvent e;
  e.mask = 0x09;
  e.x = 1;
  e.y = 1;
  rig.service->apply_mouse_event(e, 2, "peer", 0, false, true);
  e.mask = 0;
  rig.service->apply_mouse_event(e, 2, "peer", 0, false, true);
  EXPECT_TRUE(rig.desk->take().empty());
  EXPECT_EQ(rig.desk->overlays.size(), 4u);
}

TEST(InputMouseTest, LocalPointerRecordChangesOnlyWithThePosition) {
  Rig rig;
  rig.service->update_last_cursor_pos(3, 4);
  EXPECT_EQ(rig.service->last_cursor_pos(), (std::pair{3, 4}));
  rig.service->update_last_cursor_pos(3, 4);
  rig.service->update_last_cursor_pos(-1, 4);
  EXPECT_EQ(rig.service->last_cursor_pos(), (std::pair{-1, 4}));
}

// ---------------------------------------------------------------------------------------------

TEST(ControlKeyTableTest, RowsAndGaps) {
  EXPECT_EQ(control_key_rows().size(), 75u);
  const std::vector<std::pair<std::int32_t, std::optional<Name>>> cases = {
      {1, Name::Alt},         {9, Name::F1},
      {10, Name::F10},        {13, Name::F2},
      {20, Name::F9},         {27, Name::Return},
      {33, Name::Numpad0},    {42, Name::Numpad9},
      {45, Name::Alt},        {63, Name::NumLock},
      {64, Name::RWin},       {72, Name::NumpadEnter},
      {73, Name::RightShift}, {74, Name::RightControl},
      {75, Name::RightAlt},   {0, std::nullopt},
      {76, std::nullopt},     {79, std::nullopt},
      {100, std::nullopt},    {101, std::nullopt},
      {-1, std::nullopt},     {INT32_MAX, std::nullopt},
  };
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(value);
    auto key = control_key_lookup(value);
    ASSERT_EQ(key.has_value(), name.has_value());
    if (name) {
      EXPECT_EQ(key->name, *name);
    }
  }
  for (const auto& [value, key] : control_key_rows()) {
    EXPECT_NE(key.name, Name::Command);
    EXPECT_NE(key.name, Name::Super);
    EXPECT_NE(key.name, Name::Windows);
    EXPECT_NE(key.name, Name::Mute);
    EXPECT_NE(key.name, Name::Layout);
    EXPECT_NE(key.name, Name::Raw);
  }
}

TEST(HeldKeyTest, ReleasedAfterSixMinutesOnTheVirtualClock) {
  Rig rig;
  vqz::KeyEvent e;
  e.mode = vqz::KeyboardMode::Legacy;
  e.down = true;
  e.set_chr(65);
  rig.service->apply_key_event(e);
  e.set_control_key(ControlKey::Return);
  rig.service->apply_key_event(e);
  EXPECT_EQ(rig.service->held_keys().size(), 2u);
  rig.desk->take();
  LogCapture::get().clear();

  rig.desk->now += 5min + 59s;
  rig.service->release_pressed_keys(false);
  EXPECT_TRUE(rig.desk->take().empty());
  EXPECT_EQ(rig.service->held_keys().size(), 2u);

  rig.desk->now += 1s;
  rig.service->release_pressed_keys(false);
  EXPECT_EQ(rig.desk->take(), (Ops{"up Return", "up Layout(A)"}));
  EXPECT_TRUE(rig.service->held_keys().empty());
  const auto log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log, "Fixed Return timeout"), 1u);
  EXPECT_EQ(LogCapture::count(log, "Fixed Layout timeout"), 1u);

  // An instant in the future is not released by the periodic check.
  rig.service->record_pressed_key(HeldKey::library(27), true);
  rig.desk->now -= 1h;
  rig.service->release_pressed_keys(false);
  EXPECT_EQ(rig.service->held_keys().size(), 1u);
}

TEST(HeldKeyTest, ForcedReleaseOfEachKind) {
  Rig rig;
  rig.service->record_pressed_key(HeldKey::library(10064), true);
  rig.service->record_pressed_key(HeldKey::library(27), true);
  rig.service->record_pressed_key(HeldKey::library(45), true);
  rig.service->record_pressed_key(HeldKey::library(76), true);
  rig.service->record_pressed_key(HeldKey::library(9999 + 0xD800), true);
  rig.service->record_pressed_key(HeldKey::library(9999 + 0x110000), true);
  rig.service->record_pressed_key(HeldKey::raw(38), true);
  rig.service->record_pressed_key(HeldKey::raw(600), true);
  rig.desk->refuse_hook = {600};
  rig.service->release_pressed_keys(true);
  EXPECT_EQ(rig.desk->take(), (Ops{"hook-up 38", "up Return", "up Alt", "up Layout(A)",
                                   "up Layout(U+0)", "up Layout(U+0)"}));
  EXPECT_TRUE(rig.service->held_keys().empty());
}

// A peer pressing ever new codes without letting go fills the record only up to its size; past
// it new keys are left up (every mode that records), buttons are still kept, and a key let go of
// makes room again.
TEST(HeldKeyTest, TheRecordIsBoundedAndKeysPastItAreNotPressed) {
  Rig rig;
  vqz::KeyEvent e;
  e.down = true;
  e.mode = vqz::KeyboardMode::Map;
  for (std::uint32_t i = 0; i < 200; ++i) {
    e.set_chr(40 + i);
    rig.service->apply_key_event(e);
  }
  e.mode = vqz::KeyboardMode::Legacy;
  for (std::uint32_t i = 0; i < MAX_HELD_KEYS - 200; ++i) {
    e.set_chr(0x4E00 + i);
    rig.service->apply_key_event(e);
  }
  ASSERT_EQ(rig.service->held_keys().size(), MAX_HELD_KEYS);
  rig.desk->take();
  LogCapture::get().clear();

  e.mode = vqz::KeyboardMode::Map;
  e.set_chr(38);
  rig.service->apply_key_event(e);
  e.mode = vqz::KeyboardMode::Legacy;
  e.set_chr('a');
  rig.service->apply_key_event(e);
  e.set_control_key(ControlKey::Return);
  rig.service->apply_key_event(e);
  EXPECT_EQ(rig.desk->take(), Ops{});
  EXPECT_EQ(rig.service->held_keys().size(), MAX_HELD_KEYS);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "further keys are left up"), 1u);

  rig.mouse(0x09, 0, 0);
  EXPECT_EQ(rig.desk->take(), (Ops{"mdown Left"}));
  EXPECT_EQ(rig.service->held_keys().size(), MAX_HELD_KEYS + 1);

  e.mode = vqz::KeyboardMode::Map;
  e.down = false;
  e.set_chr(40);
  rig.service->apply_key_event(e);
  e.down = true;
  e.set_chr(38);
  rig.service->apply_key_event(e);
  EXPECT_EQ(rig.desk->take(), (Ops{"hook-up 40", "hook-down 38"}));
  EXPECT_TRUE(rig.service->held_keys().contains(HeldKey::raw(38)));
}

// Key events that press nothing take no room in the record, however many distinct ones a peer
// sends: after as many as the record holds, the record keeps (at most) the one key they pressed
// and a real key still goes down.
TEST(HeldKeyTest, EventsThatPressNothingTakeNoRoom) {
  struct Case {
    const char* name;
    Desktop desktop;
    vqz::KeyboardMode mode;
    std::function<void(vqz::KeyEvent&, std::uint32_t)> set_union;  // the i-th distinct event
    std::vector<HeldKey> held;
  };
  const std::vector<Case> cases = {
      {"control-key values the schema does not name",
       Desktop::X11,
       vqz::KeyboardMode::Legacy,
       [](vqz::KeyEvent& e, std::uint32_t i) {
         e.set_control_key(static_cast<ControlKey>(102 + i));
       },
       {}},
      {"map-mode codes past the X server's key codes",
       Desktop::X11,
       vqz::KeyboardMode::Map,
       [](vqz::KeyEvent& e, std::uint32_t i) { e.set_chr(256 + i); },
       {}},
      {"map-mode codes past the evdev key codes on Wayland",
       Desktop::WaylandServer,
       vqz::KeyboardMode::Map,
       [](vqz::KeyEvent& e, std::uint32_t i) { e.set_chr(776 + i); },
       {}},
      {"values that are no character, all typed as NUL",
       Desktop::X11,
       vqz::KeyboardMode::Legacy,
       [](vqz::KeyEvent& e, std::uint32_t i) { e.set_chr(0x110000 + i); },
       {HeldKey::library(KEY_CHAR_BASE)}},
      {"values that are no character, dropped on the Wayland server",
       Desktop::WaylandServer,
       vqz::KeyboardMode::Legacy,
       [](vqz::KeyEvent& e, std::uint32_t i) { e.set_chr(0xFFFF0000u + i); },
       {}},
      {"characters pasted on the Wayland server",
       Desktop::WaylandServer,
       vqz::KeyboardMode::Legacy,
       [](vqz::KeyEvent& e, std::uint32_t i) { e.set_chr(0x4E00 + i); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.desktop);
    vqz::KeyEvent e;
    e.mode = c.mode;
    e.down = true;
    for (std::uint32_t i = 0; i < MAX_HELD_KEYS; ++i) {
      c.set_union(e, i);
      rig.service->apply_key_event(e);
    }
    std::vector<HeldKey> held;
    for (const auto& [key, when] : rig.service->held_keys()) held.push_back(key);
    EXPECT_EQ(held, c.held);
    rig.desk->take();
    e.mode = vqz::KeyboardMode::Legacy;
    e.set_control_key(ControlKey::Return);
    rig.service->apply_key_event(e);
    EXPECT_EQ(rig.desk->take(), (Ops{"down Return"}));
  }
}

// On the Wayland server a character outside ASCII is pasted, unless a shortcut modifier is held:
// then it is pressed as a key. Its release after the modifier went up pastes nothing and leaves
// the key recorded, so that the end of the session still lets go of it.
TEST(HeldKeyTest, ReleaseOfAPastedCharacterKeepsTheKeyPressedUnderAShortcut) {
  Rig rig(Desktop::WaylandServer);
  rig.desk->down = {"Control"};
  vqz::KeyEvent e;
  e.mode = vqz::KeyboardMode::Legacy;
  e.down = true;
  e.modifiers = {ControlKey::Control};
  e.set_chr(0xE9);
  rig.service->apply_key_event(e);
  rig.desk->lift("Control");
  e.down = false;
  e.modifiers = {};
  rig.service->apply_key_event(e);
  ASSERT_EQ(rig.desk->take(), (Ops{"down Layout(U+233)"}));
  rig.service->release_pressed_keys(true);
  EXPECT_EQ(rig.desk->take(), (Ops{"up Layout(U+233)"}));
}

// A key that map mode pressed through the library (Wayland) is held like one pressed through
// the hook on X11: the end of the last session releases it the same way it was pressed.
TEST(HeldKeyTest, MapModeKeysOnWaylandAreReleased) {
  for (auto desktop : {Desktop::WaylandServer, Desktop::WaylandClient}) {
    Rig rig(desktop);
    vqz::KeyEvent e;
    e.mode = vqz::KeyboardMode::Map;
    e.down = true;
    e.set_chr(0x10026);  // the low 16 bits are the key code
    rig.service->apply_key_event(e);
    e.set_chr(40);
    rig.service->apply_key_event(e);
    e.down = false;
    rig.service->apply_key_event(e);
    rig.desk->take();
    rig.service->release_pressed_keys(true);
    EXPECT_EQ(rig.desk->take(), (Ops{"up Raw(38)"}));
    EXPECT_TRUE(rig.service->held_keys().empty());
  }
}

// A control-key value that no control key has cannot stand in for a held character: a peer
// sending one equal to the character's code plus KEY_CHAR_BASE (or any value out of the range
// of control keys) leaves the character recorded, so it is still released.
TEST(HeldKeyTest, ForeignControlKeyValuesDoNotDropAHeldCharacter) {
  for (std::int32_t value : {static_cast<std::int32_t>(KEY_CHAR_BASE) + 'a', -1}) {
    Rig rig;
    vqz::KeyEvent e;
    e.mode = vqz::KeyboardMode::Legacy;
    e.down = true;
    e.set_chr('a');
    rig.service->apply_key_event(e);
    e.set_chr(0xFFFFD8F0u);  // no character, held as the NUL it types
    rig.service->apply_key_event(e);
    e.down = false;
    e.set_control_key(static_cast<ControlKey>(value));
    rig.service->apply_key_event(e);
    rig.desk->take();
    rig.service->release_pressed_keys(true);
    EXPECT_EQ(rig.desk->take(), (Ops{"up Layout(U+0)", "up Layout(a)"})) << value;
    EXPECT_TRUE(rig.service->held_keys().empty());
  }
}

// Buttons the peer still holds are released with the keys; one it let go of is not sent again.
TEST(HeldKeyTest, HeldButtonsAreReleasedWithTheKeys) {
  Rig rig;
  rig.mouse(0x09, 0, 0);
  rig.mouse(0x21, 0, 0);
  rig.mouse(0x22, 0, 0);
  rig.mouse(0x19, 0, 0);  // two buttons in one event press nothing
  EXPECT_EQ(rig.service->held_keys().size(), 1u);
  rig.desk->take();
  rig.service->release_pressed_keys(false);
  EXPECT_TRUE(rig.desk->take().empty()) << "a button held for less than the hold time";
  rig.service->release_pressed_keys(true);
  EXPECT_EQ(rig.desk->take(), (Ops{"mup Left"}));
  EXPECT_TRUE(rig.service->held_keys().empty());
}

TEST(HeldKeyTest, ExitCleanupReleasesOnceAndStopsInput) {
  Rig rig;
  rig.service->record_pressed_key(HeldKey::library(29), true);
  LogCapture::get().clear();
  rig.service->fix_key_down_timeout_at_exit();
  EXPECT_EQ(rig.desk->take(), (Ops{"up Shift"}));
  rig.service->record_pressed_key(HeldKey::library(29), true);
  rig.service->fix_key_down_timeout_at_exit();
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "fix_key_down_timeout_at_exit"), 1u);
  EXPECT_TRUE(rig.desk->take().empty());

  rig.mouse(0x09, 0, 0);
  vqz::KeyEvent e;
  e.down = true;
  e.set_control_key(ControlKey::Return);
  rig.service->apply_key_event(e);
  EXPECT_TRUE(rig.desk->take().empty());
}

TEST(HeldKeyTest, ReleaseModifiersSeesTwins) {
  Rig rig;
  rig.desk->down = {"RightAlt"};
  rig.service->release_modifiers();
  EXPECT_EQ(rig.desk->take(), (Ops{"up Alt", "up RightAlt"}));
}

// ---------------------------------------------------------------------------------------------

TEST(FixModifiersTest, Table) {
  struct Case {
    std::set<std::string> local;
    std::vector<ControlKey> peer;
    std::int32_t control_key;
    Ops expected;
  };
  const std::vector<Case> cases = {
      {{"Shift", "RightShift"}, {}, -1, {"up Shift", "up RightShift"}},
      {{"Shift", "RightShift"}, {ControlKey::Shift}, -1, {}},
      {{"RightShift"}, {}, 73, {"up Shift"}},  // Shift reports down through its twin
      {{"Shift"}, {}, 29, {"up RightShift"}},  // the twin reports down through Shift
      {{"RightAlt"}, {}, 75, {"up Alt"}},
      {{"Control", "RWin"}, {ControlKey::Meta}, -1, {"up Control"}},
      {{"Meta"}, {ControlKey::Control}, 0, {"up Meta"}},
      {{"Alt"}, {ControlKey::Alt}, 1, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.desk->down = c.local;
    auto [lock, sim] = rig.service->lock_simulator();
    rig.service->fix_modifiers(sim, c.peer, c.control_key);
    EXPECT_EQ(rig.desk->take(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Key events: mode x union on each desktop.

struct KeyCase {
  const char* name;
  Desktop desktop;
  vqz::KeyboardMode mode;
  std::function<void(vqz::KeyEvent&)> set_union;
  bool down;
  std::vector<ControlKey> modifiers;
  std::set<std::string> local;
  Ops expected;
  std::vector<HeldKey> held = {};
  int layout_waits = 0;
};

vqz::KeyboardMode mode_number(std::int32_t n) { return static_cast<vqz::KeyboardMode>(n); }

void run_key_cases(const std::vector<KeyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.desktop);
    rig.desk->down = c.local;
    vqz::KeyEvent e;
    e.mode = c.mode;
    e.down = c.down;
    e.modifiers = c.modifiers;
    if (c.set_union) c.set_union(e);
    rig.service->apply_key_event(e);
    EXPECT_EQ(rig.desk->take(), c.expected);
    std::vector<HeldKey> held;
    for (const auto& [key, when] : rig.service->held_keys()) held.push_back(key);
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(rig.desk->layout_waits, c.layout_waits);
  }
}

auto chr(std::uint32_t c) {
  return [c](vqz::KeyEvent& e) { e.set_chr(c); };
}
auto uni(std::uint32_t c) {
  return [c](vqz::KeyEvent& e) { e.set_unicode(c); };
}
auto seq(std::string s) {
  return [s](vqz::KeyEvent& e) { e.set_seq(s); };
}
auto ctl(ControlKey k) {
  return [k](vqz::KeyEvent& e) { e.set_control_key(k); };
}
auto ctl_value(std::int32_t v) {
  return [v](vqz::KeyEvent& e) { e.set_control_key(static_cast<ControlKey>(v)); };
}
auto hotkey(std::uint32_t v) {
  return [v](vqz::KeyEvent& e) { e.set_win2win_hotkey(v); };
}

const auto Legacy = vqz::KeyboardMode::Legacy;
const auto Map = vqz::KeyboardMode::Map;
const auto Translate = vqz::KeyboardMode::Translate;
const auto Auto = vqz::KeyboardMode::Auto;

TEST(KeyEventTest, LegacyMode) {
  const auto X = Desktop::X11;
  const auto W = Desktop::WaylandServer;
  const auto C = Desktop::WaylandClient;
  run_key_cases({
      {"chr A with Shift on X11",
       X,
       Legacy,
       chr(65),
       true,
       {ControlKey::Shift},
       {},
       // Shift is pressed for the event, released for the text by the hook, and its release
       // at the end still goes out.
       {"down Shift", "hook-up 50", "down Layout(A)", "up Shift"},
       {HeldKey::library(10064)}},
      {"chr A with Control held",
       X,
       Legacy,
       chr(65),
       true,
       {ControlKey::Control},
       {"Control"},
       {"down Layout(A)"},
       {HeldKey::library(10064)}},
      {"chr up", X, Legacy, chr(65), false, {}, {}, {"up Layout(A)"}},
      {"invalid chr becomes NUL and is held as it",
       X,
       Legacy,
       chr(0xD800),
       true,
       {},
       {},
       {"down Layout(U+0)"},
       {HeldKey::library(9999)}},
      {"chr on the Wayland server: ASCII pressed",
       W,
       Legacy,
       chr(97),
       true,
       {},
       {},
       {"down Layout(a)"},
       {HeldKey::library(10096)},
       1},
      {"chr on the Wayland server: other characters pasted on the press",
       W,
       Legacy,
       chr(0xE9),
       true,
       {},
       {},
       {"clipboard \xC3\xA9", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift", "sleep 20"},
       {},
       1},
      {"chr on the Wayland server: nothing on the release",
       W,
       Legacy,
       chr(0xE9),
       false,
       {},
       {},
       {}},
      {"chr on the Wayland server: invalid scalar dropped, not recorded",
       W,
       Legacy,
       chr(0x110000),
       true,
       {},
       {},
       {},
       {},
       1},
      {"chr on the Wayland server with a shortcut held",
       W,
       Legacy,
       chr(0xE9),
       true,
       {ControlKey::Control},
       {"Control"},
       {"down Layout(U+233)"},
       {HeldKey::library(9999 + 0xE9)},
       1},
      {"control key down",
       X,
       Legacy,
       ctl(ControlKey::Return),
       true,
       {},
       {},
       {"down Return"},
       {HeldKey::library(27)}},
      {"control key not in the table is recorded only",
       X,
       Legacy,
       ctl(ControlKey::VolumeMute),
       true,
       {},
       {},
       {},
       {HeldKey::library(76)}},
      {"CtrlAltDel does nothing", X, Legacy, ctl_value(100), true, {}, {}, {}},
      {"fix_modifiers spares the key itself",
       X,
       Legacy,
       ctl(ControlKey::Shift),
       true,
       {},
       {"Shift"},
       // The right Shift line sees the left one through its twin.
       {"up RightShift", "down Shift"},
       {HeldKey::library(29)}},
      {"unicode on X11", X, Legacy, uni(0x20AC), true, {}, {}, {"seq \xE2\x82\xAC"}},
      {"invalid unicode dropped", X, Legacy, uni(0xDFFF), true, {}, {}, {}},
      {"unicode ASCII on the Wayland server", W, Legacy, uni(0x41), true, {}, {}, {"seq A"}, {}, 1},
      {"unicode pasted on the Wayland server",
       W,
       Legacy,
       uni(0x20AC),
       true,
       {},
       {},
       {"clipboard \xE2\x82\xAC", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift",
        "sleep 20"}},
      {"seq on the Wayland client", C, Legacy, seq("h\xC3\xA9"), true, {}, {}, {"seq h\xC3\xA9"}},
      {"seq pasted on the Wayland server",
       W,
       Legacy,
       seq("h\xC3\xA9"),
       true,
       {},
       {},
       {"clipboard h\xC3\xA9", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift",
        "sleep 20"}},
      {"empty seq typed on the Wayland server", W, Legacy, seq(""), true, {}, {}, {"seq "}},
      {"hotkey does nothing", X, Legacy, hotkey(5), true, {}, {}, {}},
      {"no union presses only the modifiers",
       X,
       Legacy,
       nullptr,
       true,
       {ControlKey::Alt},
       {},
       {"down Alt", "up Alt"}},
      {"Auto is legacy",
       X,
       Auto,
       ctl(ControlKey::Tab),
       true,
       {},
       {},
       {"down Tab"},
       {HeldKey::library(31)}},
      {"unknown mode is legacy",
       X,
       mode_number(9),
       ctl(ControlKey::Tab),
       false,
       {},
       {},
       {"up Tab"}},
  });
}

TEST(KeyEventTest, MapAndTranslateModes) {
  const auto X = Desktop::X11;
  const auto W = Desktop::WaylandServer;
  const auto C = Desktop::WaylandClient;
  run_key_cases({
      {"map on X11 goes through the hook",
       X,
       Map,
       chr(38),
       true,
       {},
       {},
       {"hook-down 38"},
       {HeldKey::raw(38)}},
      {"map release on X11", X, Map, chr(38), false, {}, {}, {"hook-up 38"}},
      {"map modifier key code: no lock sync",
       X,
       Map,
       chr(50),
       true,
       {},
       {},
       {"hook-down 50"},
       {HeldKey::raw(50)}},
      {"map on Wayland presses Raw and records it",
       W,
       Map,
       chr(38),
       true,
       {ControlKey::CapsLock},
       {},
       // The lock state the peer asked for stays on the Wayland server.
       {"click CapsLock", "sleep 10", "down Raw(38)"},
       {HeldKey::raw(38)}},
      {"map on Wayland keeps the low 16 bits",
       C,
       Map,
       chr(0x10026),
       true,
       {ControlKey::CapsLock},
       {},
       {"click CapsLock", "sleep 50", "down Raw(38)", "click CapsLock"},
       {HeldKey::raw(38)}},
      {"map without chr sends code 0, which no key has",
       W,
       Map,
       seq("x"),
       true,
       {},
       {},
       {"down Raw(0)"}},
      {"map code past the X server's key codes is not recorded",
       X,
       Map,
       chr(256),
       true,
       {},
       {},
       {"hook-down 256"}},
      {"last evdev key code is recorded",
       W,
       Map,
       chr(775),
       true,
       {},
       {},
       {"down Raw(775)"},
       {HeldKey::raw(775)}},
      {"translate chr is map mode",
       X,
       Translate,
       chr(36),
       true,
       {},
       {},
       {"hook-down 36"},
       {HeldKey::raw(36)}},
      {"translate unicode does nothing", X, Translate, uni(65), true, {}, {}, {}},
      {"translate control key only logs", X, Translate, ctl(ControlKey::Return), true, {}, {}, {}},
      {"translate seq on X11 clicks each character",
       X,
       Translate,
       seq("a\xC3\xA9"),
       true,
       {},
       {"Shift"},
       {"hook-up 50", "click Layout(a)", "click Layout(U+233)"}},
      {"translate seq on the Wayland client",
       C,
       Translate,
       seq("ab"),
       true,
       {},
       {"RightShift"},
       // The left Shift reports down through its twin.
       {"up Shift", "up RightShift", "seq ab"}},
      {"translate ASCII seq on the Wayland server",
       W,
       Translate,
       seq("ab"),
       true,
       {},
       {},
       {"seq ab"},
       {},
       1},
      {"translate seq pasted on the Wayland server",
       W,
       Translate,
       seq("\xC3\xA9"),
       true,
       {},
       {},
       {"clipboard \xC3\xA9", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift", "sleep 20"},
       {},
       1},
      {"translate seq with Control on the Wayland server",
       W,
       Translate,
       seq("\xC3\xA9"),
       true,
       {ControlKey::Control},
       {"Control"},
       {"click Layout(U+233)"},
       {},
       1},
      {"Auto ASCII seq waits for the layout", W, Auto, seq("ab"), true, {}, {}, {"seq ab"}, {}, 1},
      {"Auto other seq does not wait",
       W,
       Auto,
       seq("\xC3\xA9"),
       true,
       {},
       {},
       {"clipboard \xC3\xA9", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift",
        "sleep 20"}},
      {"Map never waits", W, Map, seq("ab"), true, {}, {}, {"down Raw(0)"}},
  });
}

TEST(KeyEventTest, LockKeysFollowThePeer) {
  const auto X = Desktop::X11;
  const auto W = Desktop::WaylandServer;
  run_key_cases({
      {"Numpad5 with the peer's Num Lock on X11",
       X,
       Legacy,
       ctl(ControlKey::Numpad5),
       true,
       {ControlKey::NumLock},
       {},
       {"click NumLock", "down Numpad5", "click NumLock"},
       {HeldKey::library(38)}},
      {"Numpad5 on the Wayland server: polled, kept",
       W,
       Legacy,
       ctl(ControlKey::Numpad5),
       true,
       {ControlKey::NumLock},
       {},
       {"click NumLock", "sleep 10", "down Numpad5"},
       {HeldKey::library(38)}},
      {"Caps Lock wanted on X11",
       X,
       Map,
       chr(38),
       true,
       {ControlKey::CapsLock},
       {},
       {"click CapsLock", "hook-down 38", "click CapsLock"},
       {HeldKey::raw(38)}},
      {"map numeric-pad digit syncs Num Lock",
       X,
       Map,
       chr(87),
       true,
       {},
       {},
       {"hook-down 87"},
       {HeldKey::raw(87)}},
      {"map numeric-pad Enter does not",
       X,
       Map,
       chr(104),
       true,
       {ControlKey::NumLock},
       {},
       {"hook-down 104"},
       {HeldKey::raw(104)}},
  });
  // A lock key that never reaches the wanted state is polled 50 times, then the event goes on.
  Rig rig(Desktop::WaylandServer);
  rig.desk->lock_keys_follow = false;
  vqz::KeyEvent e;
  e.mode = Legacy;
  e.down = true;
  e.modifiers = {ControlKey::CapsLock};
  e.set_control_key(ControlKey::Space);
  rig.service->apply_key_event(e);
  auto ops = rig.desk->take();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "sleep 10"), 50);
  EXPECT_EQ(ops.front(), "click CapsLock");
  // The lock key still reads off, so the legacy path presses it as one of the modifiers.
  EXPECT_EQ(ops.back(), "up CapsLock");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "down Space"), ops.end());
}

TEST(KeyEventTest, PasteStopsAtTheFirstFailure) {
  {
    Rig rig(Desktop::WaylandServer);
    rig.desk->clipboard_ok = false;
    auto [lock, sim] = rig.service->lock_simulator();
    rig.service->input_text_via_clipboard_server(sim, "\xC3\xA9");
    rig.service->input_text_via_clipboard_server(sim, "");
    EXPECT_EQ(rig.desk->take(), (Ops{"clipboard \xC3\xA9"}));
  }
  {
    Rig rig(Desktop::WaylandServer);
    rig.desk->refuse_down = {"Shift"};
    LogCapture::get().clear();
    auto [lock, sim] = rig.service->lock_simulator();
    rig.service->input_text_via_clipboard_server(sim, "\xC3\xA9");
    EXPECT_EQ(rig.desk->take(), (Ops{"clipboard \xC3\xA9"}));
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "failed to press Shift, skipping paste"),
              1u);
  }
  {
    Rig rig(Desktop::WaylandServer);
    rig.desk->refuse_down = {"Raw(118)"};
    auto [lock, sim] = rig.service->lock_simulator();
    rig.service->input_text_via_clipboard_server(sim, "\xC3\xA9");
    EXPECT_EQ(rig.desk->take(), (Ops{"clipboard \xC3\xA9", "down Shift", "up Shift"}));
  }
}

TEST(KeyEventTest, FailedLegacyCharacterFallsBackToTheSequence) {
  Rig rig;
  rig.desk->refuse_down = {"Layout(U+233)"};
  rig.desk->caps = true;
  vqz::KeyEvent e;
  e.mode = Legacy;
  e.down = true;
  e.modifiers = {ControlKey::CapsLock};
  e.set_chr(0xE9);
  rig.service->apply_key_event(e);
  // Upper case only changes ASCII letters of the text.
  EXPECT_EQ(rig.desk->take(), (Ops{"seq \xC3\xA9"}));
  rig.desk->refuse_down = {"Layout(q)"};
  e.set_chr('q');
  rig.service->apply_key_event(e);
  EXPECT_EQ(rig.desk->take(), (Ops{"seq Q"}));
}

TEST(KeyEventTest, ScreenLockSpawnsOnDownAndUpAndTypesMetaL) {
  Rig rig;
  vqz::KeyEvent e;
  e.mode = Legacy;
  e.set_control_key(ControlKey::LockScreen);
  e.down = true;
  rig.service->apply_key_event(e);
  e.down = false;
  rig.service->apply_key_event(e);
  ASSERT_EQ(rig.desk->threads.size(), 2u);
  rig.desk->take();
  auto first = rig.desk->threads[0];
  first();  // lock_screen_blocking: starts the lock thread
  ASSERT_EQ(rig.desk->threads.size(), 3u);
  rig.desk->threads[2]();
  EXPECT_EQ(rig.desk->take(), (Ops{"down Meta", "down Layout(l)", "up Meta", "up Layout(l)"}));
  EXPECT_TRUE(rig.service->held_keys().empty());
}

// A peer repeating the screen-lock key faster than the locks are typed starts no more than
// the threads of a key-down and its key-up; once they are done the key locks again.
TEST(KeyEventTest, RepeatedScreenLocksStartBoundedThreads) {
  Rig rig;
  // A copy runs: the thread list grows while it does.
  auto run = [&](std::size_t i) { std::function<void()>(rig.desk->threads[i])(); };
  vqz::KeyEvent e;
  e.mode = Legacy;
  e.set_control_key(ControlKey::LockScreen);
  for (int i = 0; i < 50; ++i) {
    e.down = i % 2 == 0;
    rig.service->apply_key_event(e);
  }
  rig.service->lock_local_screen();
  ASSERT_EQ(rig.desk->threads.size(), 2u);
  run(0);
  run(1);
  ASSERT_EQ(rig.desk->threads.size(), 4u);
  rig.service->lock_local_screen();
  EXPECT_EQ(rig.desk->threads.size(), 4u);
  run(2);
  run(3);
  rig.desk->take();
  rig.service->lock_local_screen();
  ASSERT_EQ(rig.desk->threads.size(), 5u);
  run(4);
  EXPECT_EQ(rig.desk->take(), (Ops{"down Meta", "down Layout(l)", "up Meta", "up Layout(l)"}));
}

TEST(KeyEventTest, NoLogLineShowsWhatWasTyped) {
  LogCapture::get().clear();
  for (auto desktop : {Desktop::X11, Desktop::WaylandServer, Desktop::WaylandClient}) {
    Rig rig(desktop);
    rig.desk->refuse_hook = {38, 50, 62};
    rig.desk->down = {"Shift", "Control"};
    for (auto mode : {Legacy, Map, Translate, Auto}) {
      for (bool down : {true, false}) {
        vqz::KeyEvent e;
        e.mode = mode;
        e.down = down;
        e.set_seq("zqxj\xE2\x82\xAC");
        rig.service->apply_key_event(e);
        e.set_chr(38);
        rig.service->apply_key_event(e);
        e.set_chr(0x20AC);
        rig.service->apply_key_event(e);
        e.set_unicode('Z');
        rig.service->apply_key_event(e);
      }
    }
    rig.service->release_pressed_keys(true);
  }
  const auto log = LogCapture::get().text();
  for (const char* secret : {"zqxj", "\xE2\x82\xAC", "8364", "20AC", "'Z'", "38", "(Z)"}) {
    EXPECT_EQ(LogCapture::count(log, secret), 0u) << secret << "\n" << log;
  }
  EXPECT_GT(LogCapture::count(log, "Could not send"), 0u);
}

// ---------------------------------------------------------------------------------------------
// The input thread.

TEST(InputThreadTest, PressBecomesDownAndUpAndTheThreadEndsWithItsSenders) {
  Rig rig;
  auto [writer, sender, receiver] = interfaces::make_input_queue();
  writer.reset();
  auto [out_sender, out_receiver] =
      vqz_common::runtime::make_unbounded_channel<service::QueuedMessage>(executor());
  std::thread thread([&, r = std::move(receiver), o = std::move(out_sender)]() mutable {
    rig.service->input_thread_loop(std::move(r), std::move(o));
  });
  interfaces::KeyInput key;
  key.event.mode = Legacy;
  key.event.set_control_key(ControlKey::Return);
  key.press = true;
  sender.send(key);
  interfaces::MouseInput mouse;
  mouse.event.mask = 0x09;
  mouse.input_allowed = true;
  sender.send(mouse);
  mouse.input_allowed = false;
  mouse.event.mask = 0x0A;
  sender.send(mouse);
  sender.send(interfaces::PointerInput{});
  sender.send(interfaces::BlockInput{true});
  sender = {};
  thread.join();
  EXPECT_EQ(rig.desk->take(), (Ops{"down Return", "up Return", "mdown Left"}));
  // The refused release leaves the button down, and the record says so.
  const auto held = rig.service->held_keys();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->first, HeldKey::button(0x01));
}

TEST(InputThreadTest, ManySessionsAtOnceLeaveNothingHeld) {
  Rig rig;
  constexpr int kSessions = 4;
  constexpr int kEvents = 3000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    // The session's writer, as its connection queues the peer's events.
    auto [writer, sender, receiver] = interfaces::make_input_queue();
    sender.reset();
    auto [out_sender, out_receiver] =
        vqz_common::runtime::make_unbounded_channel<service::QueuedMessage>(executor());
    threads.emplace_back([&, r = std::move(receiver), o = std::move(out_sender)]() mutable {
      rig.service->input_thread_loop(std::move(r), std::move(o));
    });
    threads.emplace_back([s, sender = std::move(writer)]() mutable {
      for (int i = 0; i < kEvents; ++i) {
        interfaces::KeyInput key;
        key.event.mode = i % 3 == 0 ? Map : Legacy;
        key.event.modifiers = {ControlKey::Shift};
        if (i % 2 == 0) {
          key.event.set_chr(static_cast<std::uint32_t>(33 + (i + s) % 90));
        } else {
          key.event.set_control_key(static_cast<ControlKey>(1 + (i % 75)));
        }
        key.event.down = true;
        sender.send(key);
        if (i % 5 != 0) {
          key.event.down = false;
          sender.send(key);
        }
        interfaces::MouseInput mouse;
        mouse.conn_id = s;
        mouse.input_allowed = true;
        mouse.event.mask = i % 6;
        mouse.event.x = i;
        sender.send(mouse);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(rig.service->held_keys().empty());
  rig.service->fix_key_down_timeout_at_exit();
  EXPECT_TRUE(rig.service->held_keys().empty());
}

}  // namespace
}  // namespace libquorvane::server::input_service

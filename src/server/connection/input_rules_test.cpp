// ctest-label: unit
#include "src/server/connection/input_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/ipc/fake_desktop_session_source.h"
#include "src/server/connection/close.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/cm_notices.h"
#include "src/server/connection/fake_time_source.h"
#include "src/server/interfaces/fake_audio_input.h"
#include "src/server/interfaces/fake_automation.h"
#include "src/server/interfaces/fake_displays.h"
#include "src/server/interfaces/fake_host_views.h"
#include "src/server/interfaces/fake_input.h"
#include "src/server/interfaces/fake_privacy_mode.h"
#include "src/server/interfaces/fake_video.h"

namespace libquorvane::server::connection {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Codes the fake input layer maps: two modifiers and a named key that is none.
constexpr std::uint32_t kShiftCode = 50;
constexpr std::int32_t kShiftKey = 9;
constexpr std::uint32_t kControlCode = 37;
constexpr std::int32_t kControlKey = 5;
constexpr std::uint32_t kEscapeCode = 9;
constexpr std::int32_t kEscapeKey = 20;

constexpr std::uint32_t kAvatar = 0xff336699;

// One connection record with its input queue read by the test, on a virtual clock.
struct InputFixture {
  // The connections of one test that share `registries` stand for the server's.
  explicit InputFixture(
      std::shared_ptr<ConnectionRegistries> shared = std::make_shared<ConnectionRegistries>())
      : registries(std::move(shared)) {
    input->key_numbers = {
        {kShiftCode, kShiftKey}, {kControlCode, kControlKey}, {kEscapeCode, kEscapeKey}};
    ConnectionDeps deps;
    deps.time = &time;
    deps.registries = registries;
    deps.input = input;
    deps.host_views = views;
    deps.automation = std::make_shared<interfaces::FakeAutomation>();
    deps.audio_input = std::make_shared<interfaces::FakeAudioInput>();
    deps.privacy_mode = std::make_shared<interfaces::FakePrivacyMode>();
    deps.video = std::make_shared<interfaces::FakeVideo>();
    ConnectionArgs args;
    args.id = 7;
    conn = std::make_unique<Connection>(std::move(args), std::move(deps), io.get_executor());
    auto channel = interfaces::make_input_queue();
    conn->input_writer = std::move(channel.writer);
    conn->input_tx = std::move(channel.sender);
    queue = std::move(channel.receiver);
    conn->login_request.emplace();
    conn->login_request->my_name = "Ada";
    conn->login.avatar_color = kAvatar;
  }

  std::vector<interfaces::InputItem> drain() {
    std::vector<interfaces::InputItem> items;
    while (auto item = queue.try_receive()) items.push_back(std::move(*item));
    return items;
  }
  std::int64_t wall_ms() const {
    return std::chrono::duration_cast<milliseconds>(time.wall_now().time_since_epoch()).count();
  }
  // Arms the auto-disconnect timer a minute back.
  void arm_auto_disconnect() {
    armed_at = time.now();
    conn->auto_disconnect_since = armed_at;
    time.advance(seconds(60));
  }

  asio::io_context io;
  std::shared_ptr<ConnectionRegistries> registries;
  FakeTimeSource time;
  std::shared_ptr<interfaces::FakeInput> input = std::make_shared<interfaces::FakeInput>();
  std::shared_ptr<interfaces::FakeHostViews> views = std::make_shared<interfaces::FakeHostViews>();
  std::unique_ptr<Connection> conn;
  interfaces::InputReceiver queue;
  TimeSource::time_point armed_at{};
};

vqz::KeyEvent key_event(vqz::KeyboardMode mode, bool down) {
  vqz::KeyEvent event;
  event.mode = mode;
  event.down = down;
  return event;
}

vqz::KeyEvent chr_key(std::uint32_t chr, bool down,
                      vqz::KeyboardMode mode = vqz::KeyboardMode::Map) {
  auto event = key_event(mode, down);
  event.set_chr(chr);
  return event;
}

// Mouse events by permission, session option and button: what is queued, which time moves,
// whether the activity log hears of it; an armed auto-disconnect moves in every case.
TEST(InputRules, MouseTable) {
  struct Case {
    const char* name;
    bool keyboard;
    bool disable_keyboard;
    bool show_my_cursor;
    std::int32_t mask;
    bool queued;
    bool allowed;
    bool click_time;
    bool move_time;
  };
  const Case cases[] = {
      {"left button up", true, false, false, 10, true, true, true, false},
      {"other button event", true, false, true, 9, true, true, false, true},
      {"keyboard disabled, pointer shown", true, true, true, 10, true, false, false, false},
      {"keyboard disabled, pointer hidden", true, true, false, 9, false, false, false, false},
      {"no keyboard permission", false, false, false, 10, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputFixture f;
    f.conn->keyboard = c.keyboard;
    f.conn->disable_keyboard = c.disable_keyboard;
    f.conn->show_my_cursor = c.show_my_cursor;
    f.conn->login_request->agent_connection = true;
    f.arm_auto_disconnect();
    vqz::MouseEvent event;
    event.mask = c.mask;
    event.x = 120;
    event.y = -4;

    handle_mouse_event(*f.conn, event);

    const auto items = f.drain();
    ASSERT_EQ(items.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      const auto& mouse = std::get<interfaces::MouseInput>(items[0]);
      EXPECT_EQ(mouse.event, event);
      EXPECT_EQ(mouse.conn_id, 7);
      // The name goes only with an item that shows the peer's pointer.
      EXPECT_EQ(mouse.peer_name, c.show_my_cursor ? "Ada" : "");
      EXPECT_EQ(mouse.conn_value, kAvatar);
      EXPECT_EQ(mouse.input_allowed, c.allowed);
      EXPECT_EQ(mouse.show_pointer, c.show_my_cursor);
    }
    // The connection manager's ClickTime answer reads the same time.
    ipc::testing::FakeDesktopSessionSource desktop;
    EXPECT_EQ(system_cm_link_deps({}, f.registries, desktop).click_time(),
              c.click_time ? f.wall_ms() : 0);
    EXPECT_EQ(f.registries->activity.last_input_time.load(), c.move_time ? f.wall_ms() : 0);
    const auto logged = f.views->activity();
    ASSERT_EQ(logged.size(), c.allowed ? 1u : 0u);
    if (c.allowed) {
      EXPECT_EQ(logged[0].first, 7);
      EXPECT_TRUE(logged[0].second.agent);
      EXPECT_EQ(std::get<interfaces::MouseAction>(logged[0].second.action),
                (interfaces::MouseAction{event.mask, event.x, event.y}));
    }
    EXPECT_EQ(f.conn->auto_disconnect_since, f.time.now());
  }
}

// Host views that keep no actions of the connection get no record of its input; the input
// itself goes on to the input thread, and the question names the connection and its kind.
TEST(InputRules, ViewsThatKeepNothingGetNoRecordWhileInputFlows) {
  for (const bool is_agent : {false, true}) {
    SCOPED_TRACE(is_agent ? "agent" : "not an agent");
    InputFixture f;
    f.conn->keyboard = true;
    f.conn->login_request->agent_connection = is_agent;
    f.views->keep_activity = false;
    f.conn->show_my_cursor = true;
    vqz::MouseEvent mouse;
    mouse.mask = 9;
    handle_mouse_event(*f.conn, mouse);
    handle_key_event(*f.conn, chr_key('a', true));

    EXPECT_TRUE(f.views->activity().empty());
    const auto asked = f.views->asked();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& [conn_id, agent] : asked) {
      EXPECT_EQ(conn_id, 7);
      EXPECT_EQ(agent, is_agent);
    }
    const auto items = f.drain();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<interfaces::MouseInput>(items[0]).peer_name, "Ada");
    EXPECT_EQ(std::get<interfaces::KeyInput>(items[1]).event, chr_key('a', true));

    // The shared name follows a change of the peer's name.
    f.conn->login_request->my_name = "Bo";
    handle_mouse_event(*f.conn, mouse);
    const auto renamed = f.drain();
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(std::get<interfaces::MouseInput>(renamed[0]).peer_name, "Bo");
  }
}

// Views that give the connection a writer of its own are asked for it once, at the first kept
// action; every later action goes through it.
TEST(InputRules, TheViewsWriterIsAskedForOnceAndTakesEveryAction) {
  InputFixture f;
  f.conn->keyboard = true;
  f.views->give_writers = true;
  vqz::MouseEvent mouse;
  mouse.mask = 9;
  handle_mouse_event(*f.conn, mouse);
  handle_key_event(*f.conn, chr_key('a', true));
  handle_mouse_event(*f.conn, mouse);
  EXPECT_EQ(f.views->writers_made(), std::vector<std::int32_t>{7});
  const auto logged = f.views->activity();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(std::get<vqz::KeyEvent>(logged[1].second.action), chr_key('a', true));
}

// Key events by kind: the press flag queued with them and the times they move.
TEST(InputRules, KeyTable) {
  struct Case {
    const char* name;
    vqz::KeyEvent event;
    bool press;
    bool click_time;
  };
  auto control = [](vqz::ControlKey key, bool down) {
    auto event = key_event(vqz::KeyboardMode::Legacy, down);
    event.set_control_key(key);
    return event;
  };
  auto unicode = key_event(vqz::KeyboardMode::Translate, true);
  unicode.set_unicode(0x1F600);
  auto seq = key_event(vqz::KeyboardMode::Translate, true);
  seq.set_seq("\xC3\xA9");
  auto hotkey = key_event(vqz::KeyboardMode::Legacy, true);
  hotkey.set_win2win_hotkey(0x00410002);
  auto tap = chr_key('a', false, vqz::KeyboardMode::Legacy);
  tap.press = true;
  const Case cases[] = {
      {"Return", control(vqz::ControlKey::Return, true), true, true},
      {"NumpadEnter up", control(vqz::ControlKey::NumpadEnter, false), false, true},
      {"Shift as a control key", control(vqz::ControlKey::Shift, true), false, false},
      {"RAlt as a control key", control(vqz::ControlKey::RAlt, true), false, false},
      {"Escape as a control key", control(vqz::ControlKey::Escape, true), true, false},
      {"Translate with unicode", unicode, false, false},
      {"Translate with a sequence", seq, false, false},
      {"letter chr going down", chr_key('a', true, vqz::KeyboardMode::Translate), true, false},
      {"letter chr tapped", tap, true, false},
      {"letter chr going up", chr_key('a', false, vqz::KeyboardMode::Translate), false, false},
      {"named key that is no modifier", chr_key(kEscapeCode, true), true, false},
      {"hotkey", hotkey, true, false},
      {"nothing", key_event(vqz::KeyboardMode::Legacy, true), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputFixture f;
    handle_key_event(*f.conn, c.event);

    const auto items = f.drain();
    ASSERT_EQ(items.size(), 1u);
    const auto& key = std::get<interfaces::KeyInput>(items[0]);
    EXPECT_EQ(key.event, c.event);
    EXPECT_EQ(key.press, c.press);
    EXPECT_EQ(f.registries->activity.last_click_time.load(), c.click_time ? f.wall_ms() : 0);
    EXPECT_EQ(f.registries->activity.last_input_time.load(), f.wall_ms());
    EXPECT_TRUE(f.conn->input.pressed_keys.empty());
    ASSERT_EQ(f.views->activity().size(), 1u);
    EXPECT_FALSE(f.views->activity()[0].second.agent);
  }
}

// A modifier is held from its key-down to its key-up, whichever mode names it; in Translate
// mode only the low 16 bits of `chr` count, and the other modes name no key.
TEST(InputRules, ModifierGoesDownThenUp) {
  struct Case {
    const char* name;
    vqz::KeyEvent down;
    vqz::KeyEvent up;
    std::optional<std::int32_t> held;
  };
  const Case cases[] = {
      {"Map", chr_key(kShiftCode, true), chr_key(kShiftCode, false), kShiftKey},
      {"Translate, high bits set",
       chr_key(0x30000 | kControlCode, true, vqz::KeyboardMode::Translate),
       chr_key(kControlCode, false, vqz::KeyboardMode::Translate), kControlKey},
      {"Legacy", chr_key(kShiftCode, true, vqz::KeyboardMode::Legacy),
       chr_key(kShiftCode, false, vqz::KeyboardMode::Legacy), std::nullopt},
      {"Auto", chr_key(kShiftCode, true, vqz::KeyboardMode::Auto),
       chr_key(kShiftCode, false, vqz::KeyboardMode::Auto), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputFixture f;
    handle_key_event(*f.conn, c.down);
    if (c.held) {
      ASSERT_EQ(f.conn->input.pressed_keys.size(), 1u);
      EXPECT_EQ(f.conn->input.pressed_keys[0].kind, *c.held);
    } else {
      EXPECT_TRUE(f.conn->input.pressed_keys.empty());
    }
    // Held again (a key repeat): still one entry.
    handle_key_event(*f.conn, c.down);
    EXPECT_EQ(f.conn->input.pressed_keys.size(), c.held ? 1u : 0u);
    handle_key_event(*f.conn, c.up);
    EXPECT_TRUE(f.conn->input.pressed_keys.empty());

    const auto items = f.drain();
    ASSERT_EQ(items.size(), 3u);
    // A modifier found in the code is never pressed and released at once; a plain chr key is
    // on its way down.
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(std::get<interfaces::KeyInput>(items[i]).press, !c.held && i < 2) << i;
    }
  }
}

// Without input rights no key or pointer event is queued or logged and no time moves, but each
// one pushes an armed auto-disconnect back; an unarmed one stays unarmed.
TEST(InputRules, InputNotAllowedStillPushesAutoDisconnectBack) {
  for (const bool keyboard_permission : {false, true}) {
    SCOPED_TRACE(keyboard_permission ? "keyboard disabled by the peer" : "no keyboard permission");
    InputFixture f;
    f.conn->keyboard = keyboard_permission;
    f.conn->disable_keyboard = keyboard_permission;
    f.conn->show_my_cursor = true;
    f.arm_auto_disconnect();
    handle_key_event(*f.conn, chr_key(kShiftCode, true));
    EXPECT_EQ(f.conn->auto_disconnect_since, f.time.now());
    f.time.advance(seconds(5));
    vqz::PointerDeviceEvent pointer;
    pointer.mut_touch_event();
    handle_pointer_event(*f.conn, pointer);
    EXPECT_EQ(f.conn->auto_disconnect_since, f.time.now());

    EXPECT_TRUE(f.drain().empty());
    EXPECT_TRUE(f.conn->input.pressed_keys.empty());
    EXPECT_TRUE(f.views->activity().empty());
    EXPECT_EQ(f.registries->activity.last_click_time.load(), 0);
    EXPECT_EQ(f.registries->activity.last_input_time.load(), 0);
  }
  InputFixture f;
  f.conn->keyboard = false;
  handle_key_event(*f.conn, chr_key('a', true));
  handle_pointer_event(*f.conn, vqz::PointerDeviceEvent{});
  EXPECT_FALSE(f.conn->auto_disconnect_since);
}

// A pointer event goes to the queue with the connection id and moves only the input time; once
// the input thread is gone it is dropped quietly.
TEST(InputRules, PointerEvents) {
  InputFixture f;
  f.arm_auto_disconnect();
  vqz::PointerDeviceEvent event;
  event.mut_touch_event();
  handle_pointer_event(*f.conn, event);
  auto items = f.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<interfaces::PointerInput>(items[0]).event, event);
  EXPECT_EQ(std::get<interfaces::PointerInput>(items[0]).conn_id, 7);
  EXPECT_EQ(f.registries->activity.last_input_time.load(), f.wall_ms());
  EXPECT_EQ(f.registries->activity.last_click_time.load(), 0);
  EXPECT_EQ(f.conn->auto_disconnect_since, f.time.now());

  f.queue.reset();
  f.time.advance(seconds(1));
  handle_pointer_event(*f.conn, event);
  handle_key_event(*f.conn, chr_key('a', true));
  EXPECT_EQ(f.registries->activity.last_input_time.load(), f.wall_ms());
}

void run(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), asio::detached);
  io.restart();
  io.run();
}

// The key-up of a key-down: the same key, neither down nor pressed.
vqz::KeyEvent up_of(vqz::KeyEvent down) {
  down.down = false;
  down.press = false;
  return down;
}

// Modifiers still held when the connection closes are released through the input queue, once;
// keys that went up before are not.
TEST(InputRules, HeldModifiersReleasedAtClose) {
  InputFixture f;
  const auto shift = chr_key(kShiftCode, true);
  const auto control = chr_key(0x30000 | kControlCode, true, vqz::KeyboardMode::Translate);
  handle_key_event(*f.conn, shift);
  handle_key_event(*f.conn, control);
  handle_key_event(*f.conn, chr_key('a', true));
  handle_key_event(*f.conn, chr_key(kEscapeCode, true));
  f.drain();

  run(f.io, on_close(*f.conn, "End", false));
  auto items = f.drain();
  ASSERT_EQ(items.size(), 2u);
  std::vector<vqz::KeyEvent> released;
  for (const auto& item : items) {
    const auto& key = std::get<interfaces::KeyInput>(item);
    EXPECT_FALSE(key.press);
    released.push_back(key.event);
  }
  EXPECT_EQ(released, (std::vector<vqz::KeyEvent>{up_of(control), up_of(shift)}));
  EXPECT_TRUE(f.conn->input.pressed_keys.empty());

  run(f.io, on_close(*f.conn, "End", false));
  release_held_keys(*f.conn);
  release_all_held_keys(f.registries->held_keys);
  EXPECT_TRUE(f.drain().empty());
}

// A modifier the peer holds as a control key (as its legacy keyboard mode sends Shift, Control,
// Alt and the Windows keys) is released at close too, in the mode it went down in, and on the
// interrupt path; one it let go and a control key that was tapped leave nothing to release.
TEST(InputRules, HeldControlModifiersReleasedAtClose) {
  auto control = [](vqz::ControlKey key, bool down) {
    auto event = key_event(vqz::KeyboardMode::Legacy, down);
    event.set_control_key(key);
    return event;
  };
  const auto ctrl = control(vqz::ControlKey::Control, true);
  auto alt = control(vqz::ControlKey::RAlt, true);
  alt.mode = vqz::KeyboardMode::Auto;
  InputFixture f;
  f.conn->keyboard = true;
  handle_key_event(*f.conn, ctrl);
  handle_key_event(*f.conn, ctrl);
  handle_key_event(*f.conn, alt);
  handle_key_event(*f.conn, control(vqz::ControlKey::RShift, true));
  handle_key_event(*f.conn, control(vqz::ControlKey::RShift, false));
  handle_key_event(*f.conn, control(vqz::ControlKey::Escape, true));
  f.drain();

  InputFixture interrupted;
  interrupted.conn->keyboard = true;
  handle_key_event(*interrupted.conn, ctrl);
  interrupted.drain();
  release_all_held_keys(interrupted.registries->held_keys);
  auto items = interrupted.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<interfaces::KeyInput>(items[0]).event, up_of(ctrl));

  run(f.io, on_close(*f.conn, "Reset by the peer", true));
  std::vector<vqz::KeyEvent> released;
  for (const auto& item : f.drain()) {
    const auto& key = std::get<interfaces::KeyInput>(item);
    EXPECT_FALSE(key.press);
    released.push_back(key.event);
  }
  EXPECT_EQ(released, (std::vector<vqz::KeyEvent>{up_of(ctrl), up_of(alt)}));
  run(f.io, on_close(*f.conn, "End", true));
  EXPECT_TRUE(f.drain().empty());
}

vqz::MouseEvent mouse_event(std::int32_t mask) {
  vqz::MouseEvent event;
  event.mask = mask;
  event.x = 40;
  event.y = 50;
  return event;
}

// The masks of the mouse items queued.
std::vector<std::int32_t> queued_masks(const std::vector<interfaces::InputItem>& items) {
  std::vector<std::int32_t> masks;
  for (const auto& item : items) masks.push_back(std::get<interfaces::MouseInput>(item).event.mask);
  return masks;
}

// Buttons the peer still holds down when the connection closes (a drag cut off by the end) are
// let go through the input queue, once, whoever else is still connected; buttons that went up,
// masks that press nothing and events that were never applied leave nothing to let go.
TEST(InputRules, HeldButtonsReleasedAtClose) {
  InputFixture f;
  f.conn->keyboard = true;
  f.conn->show_my_cursor = true;
  // left down, right down and up, back down, two buttons at once, a wheel turn, a move.
  for (const std::int32_t mask : {9, 17, 18, 65, 25, 3, 0}) {
    handle_mouse_event(*f.conn, mouse_event(mask));
  }
  f.drain();

  run(f.io, on_close(*f.conn, "Reset by the peer", true));
  const auto items = f.drain();
  ASSERT_EQ(queued_masks(items), (std::vector<std::int32_t>{10, 66}));
  for (const auto& item : items) {
    const auto& up = std::get<interfaces::MouseInput>(item);
    EXPECT_EQ(up.conn_id, 7);
    EXPECT_TRUE(up.input_allowed);
    // A release draws no pointer of the peer that has gone.
    EXPECT_FALSE(up.show_pointer);
  }
  run(f.io, on_close(*f.conn, "End", true));
  EXPECT_TRUE(f.drain().empty());

  // A view-only peer's button only moved its drawn pointer: nothing was pressed.
  InputFixture view_only;
  view_only.conn->keyboard = true;
  view_only.conn->disable_keyboard = true;
  view_only.conn->show_my_cursor = true;
  handle_mouse_event(*view_only.conn, mouse_event(9));
  view_only.drain();
  run(view_only.io, on_close(*view_only.conn, "End", true));
  EXPECT_TRUE(view_only.drain().empty());
}

// An automation drag cut off by the close: the button its helper thread pressed is let go, and
// nothing the helper sends after the close presses it again.
TEST(InputRules, GestureButtonReleasedAtClose) {
  InputFixture f;
  f.conn->deps.displays = std::make_shared<interfaces::FakeDisplays>();
  f.conn->keyboard = true;
  f.conn->takes_input->store(true);
  const interfaces::AutomationContext context = automation_context(*f.conn);
  std::thread([&] {
    context.inject_mouse_event(mouse_event(0));
    context.inject_mouse_event(mouse_event(9));
    context.inject_mouse_event(mouse_event(0));
  }).join();
  f.drain();

  run(f.io, on_close(*f.conn, "Reset by the peer", true));
  EXPECT_EQ(queued_masks(f.drain()), (std::vector<std::int32_t>{10}));
  context.inject_mouse_event(mouse_event(9));
  run(f.io, on_close(*f.conn, "End", true));
  EXPECT_TRUE(f.drain().empty());
}

// The automation helpers' mouse events take the peer's road from their own threads, tagged as
// the peer's are; a view-only connection's context sends nothing, and the close ends the right
// of every context handed out before (nothing reaches the queue after it).
TEST(InputRules, AutomationMouseEventsGoTheInputRoadWhileTheRightLasts) {
  InputFixture f;
  f.conn->deps.displays = std::make_shared<interfaces::FakeDisplays>();
  f.conn->keyboard = true;
  f.conn->show_my_cursor = true;
  const interfaces::AutomationContext context = automation_context(*f.conn);
  ASSERT_TRUE(context.inject_mouse_event);
  ASSERT_TRUE(context.input_allowed_now);
  EXPECT_TRUE(context.input_allowed_now());
  vqz::MouseEvent event;
  event.mask = 9;
  event.x = 30;
  event.y = -2;
  event.modifiers = {vqz::ControlKey::Control, vqz::ControlKey::Shift};
  std::thread([&] { context.inject_mouse_event(event); }).join();
  auto items = f.drain();
  ASSERT_EQ(items.size(), 1u);
  const auto& mouse = std::get<interfaces::MouseInput>(items[0]);
  EXPECT_EQ(mouse.event, event);
  EXPECT_EQ(mouse.conn_id, 7);
  EXPECT_EQ(mouse.peer_name, "Ada");
  EXPECT_EQ(mouse.conn_value, kAvatar);
  EXPECT_TRUE(mouse.input_allowed);
  EXPECT_TRUE(mouse.show_pointer);

  InputFixture view_only;
  view_only.conn->deps.displays = std::make_shared<interfaces::FakeDisplays>();
  view_only.conn->disable_keyboard = true;
  const auto watching = automation_context(*view_only.conn);
  EXPECT_FALSE(watching.input_allowed_now());
  watching.inject_mouse_event(event);
  EXPECT_TRUE(view_only.drain().empty());

  run(f.io, on_close(*f.conn, "End", false));
  f.drain();
  EXPECT_FALSE(context.input_allowed_now());
  context.inject_mouse_event(event);
  EXPECT_TRUE(f.drain().empty());
}

// The process's interrupt path releases what every live connection holds, each on its own
// queue, and only once.
TEST(InputRules, InterruptReleasesEveryConnectionsHeldKeys) {
  auto registries = std::make_shared<ConnectionRegistries>();
  InputFixture holding_shift(registries);
  InputFixture let_go(registries);
  InputFixture holding_control(registries);
  handle_key_event(*holding_shift.conn, chr_key(kShiftCode, true));
  handle_key_event(*let_go.conn, chr_key(kShiftCode, true));
  handle_key_event(*let_go.conn, chr_key(kShiftCode, false));
  handle_key_event(*holding_control.conn, chr_key(kControlCode, true));
  for (auto* f : {&holding_shift, &let_go, &holding_control}) f->drain();

  release_all_held_keys(registries->held_keys);
  auto shift_items = holding_shift.drain();
  auto control_items = holding_control.drain();
  ASSERT_EQ(shift_items.size(), 1u);
  ASSERT_EQ(control_items.size(), 1u);
  EXPECT_EQ(std::get<interfaces::KeyInput>(shift_items[0]).event, up_of(chr_key(kShiftCode, true)));
  EXPECT_EQ(std::get<interfaces::KeyInput>(control_items[0]).event,
            up_of(chr_key(kControlCode, true)));
  EXPECT_TRUE(let_go.drain().empty());

  release_all_held_keys(registries->held_keys);
  for (auto* f : {&holding_shift, &let_go, &holding_control}) EXPECT_TRUE(f->drain().empty());
}

// Connections pressing and releasing modifiers on their own threads while the interrupt path
// releases everything: the shared list stays sound, and once every connection has closed
// nothing is left in it.
TEST(InputRules, HeldKeysAcrossThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::vector<std::unique_ptr<InputFixture>> fixtures;
  auto registries = std::make_shared<ConnectionRegistries>();
  for (int i = 0; i < kThreads; ++i) fixtures.push_back(std::make_unique<InputFixture>(registries));
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto& conn = *fixtures[i]->conn;
      for (int round = 0; round < kRounds; ++round) {
        handle_key_event(conn, chr_key(kShiftCode, true));
        handle_key_event(conn, chr_key(kControlCode, true));
        if (round % 3 != 0) handle_key_event(conn, chr_key(kShiftCode, false));
        if (round % 2 != 0) handle_key_event(conn, chr_key(kControlCode, false));
      }
      release_held_keys(conn);
      --running;
    });
  }
  while (running.load() > 0) release_all_held_keys(registries->held_keys);
  for (auto& thread : threads) thread.join();

  for (auto& f : fixtures) {
    auto items = f->drain();
    ASSERT_FALSE(items.empty());
    // The last word on each queue is a key-up.
    EXPECT_FALSE(std::get<interfaces::KeyInput>(items.back()).event.down);
  }
  release_all_held_keys(registries->held_keys);
  for (auto& f : fixtures) EXPECT_TRUE(f->drain().empty());
}

}  // namespace
}  // namespace libquorvane::server::connection

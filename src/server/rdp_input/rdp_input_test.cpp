// ctest-label: integration
// Portal input against our mock portal on a private bus: the keyboard's keysym and key-code
// notifications, paste through the clipboard with Shift+Insert, the mouse with and without
// pointer scaling, and the set-up from the process's portal session record.

#include "src/server/rdp_input/rdp_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/wayland_source.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"

namespace libquorvane::server::rdp_input {
namespace {

using keyvane::Key;
using keyvane::MouseButton;
using N = Key::Name;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kHandle = "/org/freedesktop/portal/desktop/session/1_1/s1";

// A few keys of the evdev table: enough for the paths under test.
std::optional<std::pair<std::uint32_t, bool>> evdev_for(const Key& key) {
  switch (key.name) {
    case N::Shift:
      return std::pair{42u, false};
    case N::RightShift:
      return std::pair{54u, false};
    case N::Return:
      return std::pair{28u, false};
    case N::Layout:
      if (key.layout == U'A') return std::pair{30u, true};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

class RdpInputTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(test_support::MockPortalScript script) {
    portal_.reset();
    if (!bus_) {
      auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
      ASSERT_TRUE(bus) << bus.error().message();
      bus_ = std::move(*bus);
    }
    auto portal = test_support::MockPortal::start(bus_->address(), std::move(script));
    ASSERT_TRUE(portal) << portal.error().message();
    portal_ = std::move(*portal);
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(c, nullptr) << error->message;
    connection_ = pixora::wayland::SharedConnection(c, [](GDBusConnection* p) {
      g_dbus_connection_close_sync(p, nullptr, nullptr);
      g_object_unref(p);
    });
    notifier_ = std::make_shared<RdpNotifier>(connection_, kHandle);
  }

  RdpInputKeyboard keyboard() {
    return RdpInputKeyboard(notifier_, evdev_for, [this](std::string_view text) {
      clipboard_.emplace_back(text);
      return clipboard_ok_;
    });
  }

  // "Method args" of each input notification, the handle and empty options left out.
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    const std::string prefix = std::string("(objectpath '") + kHandle + "', @a{sv} {}, ";
    for (const auto& call : portal_->calls()) {
      if (!call.method.starts_with("Notify")) continue;
      std::string args = call.arguments;
      EXPECT_TRUE(args.starts_with(prefix)) << args;
      if (args.starts_with(prefix))
        args = args.substr(prefix.size(), args.size() - prefix.size() - 1);
      out.push_back(call.method + " " + args);
    }
    return out;
  }

  std::unique_ptr<test_support::DbusSession> bus_;
  std::unique_ptr<test_support::MockPortal> portal_;
  pixora::wayland::SharedConnection connection_;
  std::shared_ptr<RdpNotifier> notifier_;
  std::vector<std::string> clipboard_;
  bool clipboard_ok_ = true;
};

TEST_F(RdpInputTest, PrintableTextGoesAsKeysymsAndTheRestThroughTheClipboard) {
  auto kb = keyboard();
  auto& log = vqz_common::log::LogCapture::get();
  log.take();
  kb.key_sequence("abc");
  EXPECT_THAT(
      notifications(),
      ElementsAre("NotifyKeyboardKeysym 97, uint32 1", "NotifyKeyboardKeysym 97, uint32 0",
                  "NotifyKeyboardKeysym 98, uint32 1", "NotifyKeyboardKeysym 98, uint32 0",
                  "NotifyKeyboardKeysym 99, uint32 1", "NotifyKeyboardKeysym 99, uint32 0"));
  // The trace tells that keysyms went out, never which.
  const std::string text = log.text();
  EXPECT_EQ(vqz_common::log::LogCapture::count(text, "keysym=<redacted>"), 6u);
  EXPECT_EQ(text.find("0x61"), std::string::npos);

  start({});
  kb = keyboard();
  kb.key_sequence("\xc3\xa9");  // é
  kb.key_sequence("a\xff");     // not UTF-8: pasted as it is
  kb.key_click(Key::character(U'\u20ac'));
  kb.key_sequence("");
  EXPECT_THAT(clipboard_, ElementsAre("\xc3\xa9", "a\xff", "\xe2\x82\xac"));
  const auto paste = std::vector<std::string>{
      "NotifyKeyboardKeycode 42, uint32 1", "NotifyKeyboardKeycode 110, uint32 1",
      "NotifyKeyboardKeycode 110, uint32 0", "NotifyKeyboardKeycode 42, uint32 0"};
  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), paste.begin(), paste.end());
  EXPECT_EQ(notifications(), three);

  // A clipboard that cannot be written: nothing is pressed.
  start({});
  kb = keyboard();
  clipboard_ok_ = false;
  kb.key_sequence("\xc3\xa9");
  EXPECT_THAT(notifications(), IsEmpty());
}

TEST_F(RdpInputTest, KeysByEvdevCodeAndTheModifierRecord) {
  auto kb = keyboard();
  ASSERT_TRUE(kb.key_down(Key::named(N::RightShift)));
  const std::size_t calls = portal_->calls().size();
  EXPECT_TRUE(kb.get_key_state(Key::named(N::RightShift)));
  EXPECT_FALSE(kb.get_key_state(Key::named(N::Shift)));
  EXPECT_FALSE(kb.get_key_state(Key::named(N::CapsLock)));
  EXPECT_EQ(portal_->calls().size(), calls);  // the portal is never asked
  kb.key_up(Key::named(N::RightShift));
  EXPECT_FALSE(kb.get_key_state(Key::named(N::RightShift)));

  kb.key_click(Key::character(U'A'));  // printable: by keysym
  ASSERT_TRUE(kb.key_down(Key::raw_code(134)));
  EXPECT_TRUE(kb.get_key_state(Key::named(N::RWin)));
  kb.key_up(Key::raw_code(38));
  ASSERT_TRUE(kb.key_down(Key::named(N::Tab)));  // no mapping: ignored
  EXPECT_FALSE(kb.key_down(Key::raw_code(3)));   // below 8: no key
  EXPECT_THAT(
      notifications(),
      ElementsAre("NotifyKeyboardKeycode 54, uint32 1", "NotifyKeyboardKeycode 54, uint32 0",
                  "NotifyKeyboardKeysym 65, uint32 1", "NotifyKeyboardKeysym 65, uint32 0",
                  "NotifyKeyboardKeycode 125, uint32 1", "NotifyKeyboardKeycode 30, uint32 0"));
}

TEST_F(RdpInputTest, AFailedKeyPressReleasesShiftAndIsTheResult) {
  test_support::MockPortalScript script;
  script.notify_errors["NotifyKeyboardKeycode"] = 0;
  start(script);
  auto kb = keyboard();
  // With Shift needed: Shift goes down, the key fails, Shift is released as a best effort.
  RdpInputKeyboard shifted(
      notifier_,
      [](const Key&) {
        return std::pair{30u, true};
      },
      nullptr);
  ASSERT_TRUE(shifted.handle_key(true, Key::named(N::Return)));
  ASSERT_TRUE(shifted.handle_key(false, Key::named(N::Return)));
  EXPECT_THAT(
      notifications(),
      ElementsAre("NotifyKeyboardKeycode 42, uint32 1", "NotifyKeyboardKeycode 30, uint32 1",
                  "NotifyKeyboardKeycode 30, uint32 0", "NotifyKeyboardKeycode 42, uint32 0"));

  script.notify_errors["NotifyKeyboardKeycode"] = 1;
  start(script);
  RdpInputKeyboard failing(
      notifier_,
      [](const Key&) {
        return std::pair{30u, true};
      },
      nullptr);
  auto& log = vqz_common::log::LogCapture::get();
  log.take();
  auto r = failing.key_down(Key::named(N::Shift));
  ASSERT_FALSE(r);
  EXPECT_FALSE(failing.get_key_state(Key::named(N::Shift)));
  EXPECT_THAT(log.take_with_levels(),
              ElementsAre(::testing::StartsWith("error handle_key: failed to press Shift: ")));
}

TEST_F(RdpInputTest, MouseCallsAndScaling) {
  RdpInputMouse plain(notifier_, RdpStreamGeometry{42, 100, 50, 1280, 720}, std::nullopt);
  plain.mouse_move_to(1000, 500);
  plain.mouse_move_relative(5, -5);
  EXPECT_TRUE(plain.mouse_down(MouseButton::Back));
  plain.mouse_click(MouseButton::Right);
  plain.mouse_up(MouseButton::Middle);
  plain.mouse_scroll_y(INT32_MIN);
  plain.mouse_scroll_x(3);
  RdpInputMouse scaled(notifier_, RdpStreamGeometry{42, 0, 0, 1280, 720}, 2.0);
  scaled.mouse_move_to(1000, 500);
  scaled.mouse_move_relative(5, -5);
  EXPECT_THAT(notifications(),
              ElementsAre("NotifyPointerMotionAbsolute uint32 42, 900.0, 450.0",
                          "NotifyPointerMotion 5.0, -5.0", "NotifyPointerButton 273, uint32 1",
                          "NotifyPointerButton 273, uint32 0", "NotifyPointerButton 274, uint32 0",
                          "NotifyPointerAxis 0.0, -2147483648.0", "NotifyPointerAxis 3.0, 0.0",
                          "NotifyPointerMotionAbsolute uint32 42, 500.0, 250.0",
                          "NotifyPointerMotion 2.5, -2.5"));
}

TEST(RdpPointerScaling, ByCurrentDesktop) {
  struct Case {
    std::optional<std::string_view> desktop;
    bool scaled;
  };
  for (const Case& c :
       {Case{std::nullopt, false}, Case{"GNOME", false}, Case{"KDE", true}, Case{"kde", false},
        Case{"KDE:GNOME", false}, Case{"sway:NIRI", true}, Case{"niri", true}, Case{"Niri:x", true},
        Case{"niriX", false}, Case{"", false}, Case{":", false}}) {
    EXPECT_EQ(pointer_scaling_for(c.desktop), c.scaled) << c.desktop.value_or("<unset>");
  }
}

TEST_F(RdpInputTest, SetUpFromThePortalSessionRecord) {
  keyvane::Keyvane simulator(nullptr, keyvane::LedFiles{});
  simulator.is_x11 = true;
  std::mutex simulator_mutex;
  pixora::common::RdpSessionInfo info;
  bool kde = true;
  RdpInputDeps deps;
  deps.with_simulator = [&](const std::function<void(keyvane::Keyvane&)>& f) {
    std::lock_guard lock(simulator_mutex);
    f(simulator);
  };
  deps.session_info = &info;
  deps.evdev_key_for = evdev_for;
  deps.set_clipboard_content = [](std::string_view) { return true; };
  deps.needs_pointer_scaling = [&] { return kde; };

  auto none = setup_rdp_input(deps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "RDP session is None");
  EXPECT_FALSE(simulator.is_x11);  // cleared even so
  EXPECT_EQ(simulator.custom_keyboard(), nullptr);

  pixora::wayland::PortalSession session;
  session.session_handle = kHandle;
  session.connection = connection_;
  session.streams.push_back(pixora::wayland::PortalStream{42, 1, 0, 0, 1280, 720});
  auto holder = std::make_shared<pixora::wayland::PortalSessionHolder>(std::move(session));
  holder->set_probed_size({2560, 1440});
  info.session = holder;
  ASSERT_TRUE(setup_rdp_input(deps));
  ASSERT_NE(dynamic_cast<RdpInputKeyboard*>(simulator.custom_keyboard()), nullptr);
  auto* mouse = dynamic_cast<RdpInputMouse*>(simulator.custom_mouse());
  ASSERT_NE(mouse, nullptr);
  EXPECT_EQ(mouse->scale(), 2.0);
  simulator.mouse_move_to(1000, 500);
  simulator.key_sequence("abc");
  EXPECT_EQ(notifications().front(), "NotifyPointerMotionAbsolute uint32 42, 500.0, 250.0");
  EXPECT_EQ(notifications().size(), 7u);

  // Not KDE: the mouse does not scale; without streams no mouse is installed anew.
  kde = false;
  ASSERT_TRUE(setup_rdp_input(deps));
  EXPECT_EQ(dynamic_cast<RdpInputMouse*>(simulator.custom_mouse())->scale(), std::nullopt);
  holder->set_streams({});
  auto* before = simulator.custom_mouse();
  ASSERT_TRUE(setup_rdp_input(deps));
  EXPECT_EQ(simulator.custom_mouse(), before);
}

}  // namespace
}  // namespace libquorvane::server::rdp_input

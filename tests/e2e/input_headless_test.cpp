// The controlling side's input end to end: the headless client as a real process sends keys,
// key codes and clicks through the relay to the per-user server on Xvfb, and an X client of ours
// on that display sees them arrive in its focused window; a bare probe comes back beside them.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "tests/e2e/input_session.h"

namespace {

using namespace input_e2e;
using test_support::XInputEvent;

class InputHeadlessTest : public InputSessionTest {};

bool key_press_of(const XInputEvent& e, std::uint32_t keysym) {
  return e.type == XCB_KEY_PRESS && e.keysym == keysym;
}

TEST_F(InputHeadlessTest, KeysAndClicksOfTheClientReachTheControlledDisplay) {
  start_server();
  if (HasFatalFailure()) return;
  auto c = logged_in_client();
  ASSERT_TRUE(c);

  // Characters (each pressed and released), through the server's input library.
  ASSERT_TRUE(c->send({{"type", "keys"}, {"text", "hi"}}));
  std::vector<XInputEvent> keys;
  for (std::uint32_t keysym : {0x68u, 0x69u}) {
    auto press =
        watcher_->wait_for([&](const XInputEvent& e) { return key_press_of(e, keysym); }, 30s);
    ASSERT_TRUE(press) << "keysym " << keysym << "\n" << client_diagnostics(*c);
    auto release = watcher_->wait_for(
        [&](const XInputEvent& e) {
          return e.type == XCB_KEY_RELEASE && e.detail == press->detail;
        },
        10s);
    EXPECT_TRUE(release) << "keysym " << keysym;
  }

  // A key code by position (map mode), through the keyboard hook's simulator.
  ASSERT_TRUE(c->send({{"type", "keycodes"}, {"codes", {52}}}));
  auto z = watcher_->wait_for(
      [](const XInputEvent& e) { return e.type == XCB_KEY_PRESS && e.detail == 52; }, 30s);
  ASSERT_TRUE(z) << client_diagnostics(*c);
  EXPECT_EQ(z->keysym, 0x7Au);  // z
  EXPECT_TRUE(watcher_->wait_for(
      [](const XInputEvent& e) { return e.type == XCB_KEY_RELEASE && e.detail == 52; }, 10s));

  // Clicks: the pointer goes to the place, then the button goes down and up.
  struct Click {
    const char* button;
    std::uint8_t x_button;
    int x, y;
  };
  for (const Click& click : {Click{"left", 1, 300, 200}, Click{"right", 3, 640, 400},
                             Click{"back", 8, 10, 790}, Click{"forward", 9, 1279, 0}}) {
    ASSERT_TRUE(
        c->send({{"type", "click"}, {"x", click.x}, {"y", click.y}, {"button", click.button}}));
    auto down = watcher_->wait_for(
        [&](const XInputEvent& e) {
          return e.type == XCB_BUTTON_PRESS && e.detail == click.x_button;
        },
        30s);
    ASSERT_TRUE(down) << click.button << "\n" << client_diagnostics(*c);
    EXPECT_TRUE(watcher_->wait_for(
        [&](const XInputEvent& e) {
          return e.type == XCB_BUTTON_RELEASE && e.detail == click.x_button;
        },
        10s))
        << click.button;
    EXPECT_EQ(watcher_->pointer(), (std::pair{click.x, click.y})) << click.button;
  }

  // The bare probe comes back on the same session.
  ASSERT_TRUE(c->send({{"type", "ping"}, {"id", 41}}));
  auto pong = c->wait_line([](const json& j) { return is_event(j, "pong") && j["id"] == 41; }, 30s);
  EXPECT_TRUE(pong) << client_diagnostics(*c);

  // Malformed requests are refused with a line of their own; the session goes on.
  for (const json& bad :
       {json{{"type", "keys"}, {"text", 5}}, json{{"type", "keycodes"}, {"codes", {-1}}},
        json{{"type", "keycodes"}, {"codes", {70000}}},
        json{{"type", "click"}, {"x", 1}, {"y", 1}, {"button", "sixth"}},
        json{{"type", "click"}, {"x", 1LL << 40}, {"y", 1}}}) {
    ASSERT_TRUE(c->send(bad));
  }
  ASSERT_TRUE(c->send(json::parse(R"({"type":"keys","text":"\u00e9"})")));
  std::size_t errors = 0;
  for (std::size_t from = 0; errors < 5; ++errors) {
    std::size_t at = 0;
    if (!c->wait_line([](const json& j) { return is_event(j, "input-error"); }, 10s, from, &at))
      break;
    from = at + 1;
  }
  EXPECT_EQ(errors, 5u) << client_diagnostics(*c);
  // é has no key of its own on the US layout: the server types it through a spare key code.
  EXPECT_TRUE(watcher_->wait_for([](const XInputEvent& e) { return key_press_of(e, 0xE9); }, 30s))
      << client_diagnostics(*c);

  ASSERT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return is_event(j, "figures"); }, 20s))
      << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 0);
}

// A peer whose session is cut in the middle of a drag leaves no button down for the local user,
// while another peer's session goes on (and still drives the pointer).
TEST_F(InputHeadlessTest, AButtonHeldByAPeerThatGoesIsLetGo) {
  start_server();
  if (HasFatalFailure()) return;
  auto staying = logged_in_client("staying");
  ASSERT_TRUE(staying);
  auto dragging = logged_in_client("dragging");
  ASSERT_TRUE(dragging);

  ASSERT_TRUE(dragging->send({{"type", "press"}, {"x", 300}, {"y", 200}, {"button", "left"}}));
  auto down = watcher_->wait_for(
      [](const XInputEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 1; }, 30s);
  ASSERT_TRUE(down) << client_diagnostics(*dragging, "dragging");
  dragging->kill();
  // Let go when the dragging peer's connection closes, not only once no peer is left.
  EXPECT_TRUE(watcher_->wait_for(
      [](const XInputEvent& e) { return e.type == XCB_BUTTON_RELEASE && e.detail == 1; }, 30s))
      << client_diagnostics(*staying, "staying");
  EXPECT_EQ(watcher_->buttons_down(), 0);
  EXPECT_FALSE(staying->exit_code(0s)) << client_diagnostics(*staying, "staying");

  ASSERT_TRUE(staying->send({{"type", "click"}, {"x", 640}, {"y", 400}, {"button", "right"}}));
  EXPECT_TRUE(watcher_->wait_for(
      [](const XInputEvent& e) { return e.type == XCB_BUTTON_RELEASE && e.detail == 3; }, 30s))
      << client_diagnostics(*staying, "staying");
  EXPECT_EQ(watcher_->pointer(), (std::pair{640, 400}));
}

// The local user's pointer on the controlled display: the server's cursor-position recorder
// sees it move, and its mouse-position service tells the logged-in client where it is.
TEST_F(InputHeadlessTest, TheControlledDisplaysPointerReachesTheClient) {
  start_server();
  if (HasFatalFailure()) return;
  auto c = logged_in_client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send({{"type", "show_remote_cursor"}, {"on", true}}));
  xcb_connection_t* x = xcb_connect(display_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(x), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  auto position_call = [](const json& j) {
    if (!is_event(j, "call") || j.value("name", "") != "setCursorPosition") return false;
    const json& a = j["args"];
    return a.is_array() && a.size() == 2 && a[0].is_number_integer() && a[1].is_number_integer() &&
           a[0].get<int>() >= 400 && a[0].get<int>() < 430 &&
           a[1].get<int>() == a[0].get<int>() - 200;
  };
  // The first position the recorder sees is only remembered: the pointer moves until one of
  // its later places arrives.
  std::optional<json> seen;
  for (int i = 0; i < 30 && !seen; ++i) {
    xcb_warp_pointer(x, XCB_NONE, root, 0, 0, 0, 0, static_cast<std::int16_t>(400 + i),
                     static_cast<std::int16_t>(200 + i));
    xcb_flush(x);
    seen = c->wait_line(position_call, 1s);
  }
  xcb_disconnect(x);
  EXPECT_TRUE(seen) << client_diagnostics(*c);

  ASSERT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return is_event(j, "figures"); }, 20s))
      << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 0);
}

}  // namespace

// ctest-label: integration
// The input service on a real X server: the peer's mouse and key events go through a session's
// input thread, the real input library (XTest, libxdo) and the keyboard hook's simulator, and an
// X client of ours sees them in its focused window.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "libs/keyvane/keyvane.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/server/input_service/input_service.h"
#include "src/server/input_service/real_around_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_input_watcher.h"
#include "tests/support/xvfb.h"

// libxdo leaves a few small Xlib allocations unreleased; they are the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libX11.so\nleak:libxdo.so\n"; }

namespace libquorvane::server::input_service {
namespace {

using vqz::ControlKey;
using namespace std::chrono_literals;

struct Seen {
  std::uint8_t type = 0;
  std::uint8_t detail = 0;
  std::uint32_t keysym = 0;
  bool operator==(const Seen& o) const { return type == o.type && detail == o.detail; }
};

Seen press(std::uint8_t d) { return {XCB_KEY_PRESS, d}; }
Seen release(std::uint8_t d) { return {XCB_KEY_RELEASE, d}; }
Seen bpress(std::uint8_t d) { return {XCB_BUTTON_PRESS, d}; }
Seen brelease(std::uint8_t d) { return {XCB_BUTTON_RELEASE, d}; }

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << int(s.type) << "," << int(s.detail) << "}";
}

// The focused window's events in the form the checks compare.
class Watcher {
 public:
  explicit Watcher(const std::string& display) : x_(display) {}
  std::vector<Seen> drain(std::size_t at_least = 0) {
    std::vector<Seen> seen;
    // A failure bound only: on a loaded machine the events can take seconds to come.
    for (const auto& e : x_.drain(at_least, std::chrono::seconds(30)))
      seen.push_back({e.type, e.detail, e.keysym});
    return seen;
  }
  std::uint32_t keysym_of(std::uint8_t code) { return x_.keysym_of(code); }
  std::pair<int, int> pointer() { return x_.pointer(); }
  std::uint16_t buttons_down() { return x_.buttons_down(); }

 private:
  test_support::XInputWatcher x_;
};

boost::asio::any_io_executor executor() {
  static boost::asio::io_context io;
  return io.get_executor();
}

// One X server for the whole program.
// The real surroundings, with libxdo for the pointer and no overlay.
class XvfbAround final : public fixture::RealAround {
 public:
  void update_whiteboard(const std::string&, const CursorOverlay&) override {}
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_location() override {
    return thread_pointer_location();
  }
};

class InputServiceXvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = test_support::Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb).release();
    env_ = new test_support::ScopedEnv(xvfb_->env());
    // The hook simulator's X connection is process-wide and closed at exit: the server is stopped
    // after it (handlers registered earlier run later).
    std::atexit([] {
      delete env_;
      delete xvfb_;
    });
  }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    auto sim = std::make_unique<keyvane::Keyvane>("x11");
    ASSERT_TRUE(sim->x11_devices()->has_xtest());
    ASSERT_TRUE(sim->x11_devices()->has_xdo()) << "libxdo3 is a run-time dependency";
    InputEnvironment env;
    env.x11_desktop = true;
    env.server_role = true;
    auto around = std::make_shared<XvfbAround>();
    env.runtime = around;
    env.desktop = around;
    env.cursor_record = &cursor_record_;
    env.peer_input_record = &peer_input_record_;
    service_ = std::make_unique<InputService>(std::move(sim), std::move(env));
    watcher_ = std::make_unique<Watcher>(xvfb_->display());

    auto in = interfaces::make_input_queue();
    in.writer.reset();
    auto out = vqz_common::runtime::make_unbounded_channel<service::QueuedMessage>(executor());
    sender_ = std::move(in.sender);
    thread_ = std::thread([this, r = std::move(in.receiver), o = std::move(out.sender)]() mutable {
      service_->input_thread_loop(std::move(r), std::move(o));
    });
  }
  void TearDown() override { end_thread(); }

  void end_thread() {
    sender_ = {};
    if (thread_.joinable()) thread_.join();
  }

  void mouse(std::int32_t mask, std::int32_t x, std::int32_t y,
             std::vector<ControlKey> modifiers = {}) {
    interfaces::MouseInput m;
    m.event.mask = mask;
    m.event.x = x;
    m.event.y = y;
    m.event.modifiers = std::move(modifiers);
    m.conn_id = 3;
    m.input_allowed = true;
    sender_.send(std::move(m));
  }
  void key(vqz::KeyEvent e, bool press) {
    interfaces::KeyInput k;
    k.event = std::move(e);
    k.press = press;
    sender_.send(std::move(k));
  }
  // Gives the input thread time to apply what was sent (the checks wait for their events).
  static void settle() { std::this_thread::sleep_for(300ms); }

  static test_support::Xvfb* xvfb_;
  static test_support::ScopedEnv* env_;
  // Before the service, which writes them until it is gone.
  service::CursorPositionRecord cursor_record_;
  service::PeerInputRecord peer_input_record_;
  std::unique_ptr<InputService> service_;
  std::unique_ptr<Watcher> watcher_;
  interfaces::InputSender sender_;
  std::thread thread_;
};

test_support::Xvfb* InputServiceXvfbTest::xvfb_ = nullptr;
test_support::ScopedEnv* InputServiceXvfbTest::env_ = nullptr;

TEST_F(InputServiceXvfbTest, PointerButtonsAndWheel) {
  mouse(0x00, 100, 200);
  // Control is held around the left button only.
  mouse(0x09, 100, 200, {ControlKey::Control});
  mouse(0x0A, 100, 200);
  mouse(0x03, 0, 2);   // two clicks of button 4
  mouse(0x03, -1, 0);  // one click of button 7
  mouse(0x41, 0, 0);   // back: button 8
  mouse(0x42, 0, 0);
  mouse(0x81, 0, 0);  // forward: button 9
  mouse(0x82, 0, 0);
  mouse(0x19, 0, 0);  // two buttons: nothing
  const auto seen = watcher_->drain(14);
  const std::vector<Seen> expected = {
      press(37),   bpress(1), release(37), brelease(1), bpress(4),   brelease(4), bpress(4),
      brelease(4), bpress(7), brelease(7), bpress(8),   brelease(8), bpress(9),   brelease(9),
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(watcher_->pointer(), (std::pair{100, 200}));

  mouse(0x05, 5, -5);
  // The service notes the position after the move it made, so the pointer can be there first.
  const auto noted = [&] {
    const auto latest = service_->latest_peer_input();
    return std::pair(latest.x, latest.y) == std::pair{105, 195};
  };
  for (int i = 0; i < 200 && (watcher_->pointer() != std::pair{105, 195} || !noted()); ++i) {
    settle();
  }
  EXPECT_EQ(watcher_->pointer(), (std::pair{105, 195}));
  const auto latest = service_->latest_peer_input();
  EXPECT_EQ(latest.conn, 3);
  EXPECT_EQ(std::pair(latest.x, latest.y), (std::pair{105, 195}));
}

TEST_F(InputServiceXvfbTest, KeysOfEachModeAndTheirReturn) {
  vqz::KeyEvent e;
  e.mode = vqz::KeyboardMode::Map;
  e.set_chr(38);  // the key 'a' by position, through the hook simulator
  e.down = true;
  key(e, false);
  // The input thread notes the held key when it applies the press.
  test_support::wait_until([&] { return !service_->held_keys().empty(); }, 10s);
  EXPECT_EQ(service_->held_keys().size(), 1u);
  e.down = false;
  key(e, false);

  vqz::KeyEvent legacy;
  legacy.mode = vqz::KeyboardMode::Legacy;
  legacy.set_control_key(ControlKey::Return);
  key(legacy, true);

  legacy.set_chr(0xE9);  // é: a spare key code of the library
  key(legacy, true);

  auto seen = watcher_->drain(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], press(38));
  EXPECT_EQ(seen[1], release(38));
  EXPECT_EQ(seen[2], press(36));
  EXPECT_EQ(seen[3], release(36));
  EXPECT_EQ(seen[4].keysym, 0xE9u);
  EXPECT_EQ(seen[4].type, XCB_KEY_PRESS);
  EXPECT_TRUE(service_->held_keys().empty());

  // The thread's end gives the spare key code back.
  end_thread();
  EXPECT_EQ(watcher_->keysym_of(seen[4].detail), 0u);
}

TEST_F(InputServiceXvfbTest, NumLockFollowsThePeerAroundANumpadKey) {
  vqz::KeyEvent e;
  e.mode = vqz::KeyboardMode::Legacy;
  e.set_control_key(ControlKey::Numpad5);
  e.modifiers = {ControlKey::NumLock};
  key(e, true);
  const auto seen = watcher_->drain(10);
  // Num Lock on, the key, Num Lock back off, on the down and on the up.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0], press(77));
  EXPECT_EQ(seen[1], release(77));
  EXPECT_EQ(seen[2], press(84));
  EXPECT_EQ(seen[3], press(77));
  EXPECT_EQ(seen[4], release(77));
  EXPECT_EQ(seen[7], release(84));
  EXPECT_EQ(seen[8], press(77));
  EXPECT_EQ(seen[9], release(77));
}

TEST_F(InputServiceXvfbTest, ExitReleasesWhatThePeerHolds) {
  vqz::KeyEvent e;
  e.mode = vqz::KeyboardMode::Legacy;
  e.set_control_key(ControlKey::Shift);
  e.down = true;
  key(e, false);
  vqz::KeyEvent raw;
  raw.mode = vqz::KeyboardMode::Map;
  raw.set_chr(52);  // z
  raw.down = true;
  key(raw, false);
  EXPECT_EQ(watcher_->drain(2), (std::vector<Seen>{press(50), press(52)}));
  service_->fix_key_down_timeout_at_exit();
  auto seen = watcher_->drain(2);
  std::sort(seen.begin(), seen.end(),
            [](const Seen& a, const Seen& b) { return a.detail < b.detail; });
  EXPECT_EQ(seen, (std::vector<Seen>{release(50), release(52)}));
  // Nothing is applied after the exit.
  key(e, true);
  mouse(0x09, 0, 0);
  settle();
  EXPECT_TRUE(watcher_->drain().empty());
}

// A session that ends mid-drag: its input thread ends, and the release the session's end makes
// (the cursor service's, once nobody watches) lets the button go on the X server.
TEST_F(InputServiceXvfbTest, ASessionEndingWithAButtonHeldLeavesNoButtonDown) {
  mouse(0x00, 50, 60);
  mouse(0x09, 50, 60);
  EXPECT_EQ(watcher_->drain(1), (std::vector<Seen>{bpress(1)}));
  EXPECT_EQ(watcher_->buttons_down(), XCB_BUTTON_MASK_1);
  end_thread();
  service_->release_pressed_keys(true);
  EXPECT_EQ(watcher_->drain(1), (std::vector<Seen>{brelease(1)}));
  EXPECT_EQ(watcher_->buttons_down(), 0u);
}

}  // namespace
}  // namespace libquorvane::server::input_service

namespace libquorvane::server::input_service {
namespace {

// The local user moves the pointer: a client of its own warps it on the root window.
void warp_local_pointer(const std::string& display, std::int16_t x, std::int16_t y) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, x, y);
  xcb_flush(c);
  // A round trip, so that the warp is done before the connection goes.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

bool recorded_at(const service::CursorPositionRecord& record, std::int32_t x, std::int32_t y) {
  const auto p = record.get();
  return p.x == x && p.y == y;
}

TEST_F(InputServiceXvfbTest, TheCursorRecorderFollowsThePointerUntilStopped) {
  service_->start_cursor_recorder();
  service_->start_cursor_recorder();  // one recorder, however many logons start it
  EXPECT_TRUE(service_->cursor_recorder_running());
  warp_local_pointer(xvfb_->display(), 321, 123);
  EXPECT_TRUE(test_support::wait_until([&] { return recorded_at(cursor_record_, 321, 123); }, 30s));

  // A peer's move: the position is recorded as the pointer's, the input as that peer's.
  mouse(0x00, 50, 60);
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return recorded_at(cursor_record_, 50, 60) && peer_input_record_.get().connection_id == 3;
      },
      30s));
  EXPECT_EQ(peer_input_record_.get().time_ms, 1);

  service_->stop_cursor_recorder();
  EXPECT_FALSE(service_->cursor_recorder_running());
  // Started again after the stop, and still running when the service goes: its end waits for the
  // recorder's look.
  service_->start_cursor_recorder();
  warp_local_pointer(xvfb_->display(), 7, 8);
  EXPECT_TRUE(test_support::wait_until([&] { return recorded_at(cursor_record_, 7, 8); }, 30s));
  end_thread();
  service_.reset();
}

}  // namespace
}  // namespace libquorvane::server::input_service

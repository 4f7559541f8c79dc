// The session window end to end, one X display a side: the per-user server ("--server" on its
// Xvfb beside a stand-in connection manager) registered with the test ID server, and the program's
// session window ("--connect ID PASSWORD") on an Xvfb of its own with a HOME of its own, meeting
// through the test relay. What the server's X client drew is read back from the window's video
// rectangle, also a 1080p screen of small blocks and its later changes; a click in the window
// reaches the server's display at the mapped point and keys typed after the pointer entered reach
// it too; closing the window ends the session with one close; a port-forward window reaches an
// echo on the server's side; the window's texts come in the user's language and a chat message
// opens the chat window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

#include "libs/base/process.h"
#include "tests/e2e/drawn_pattern.h"
#include "tests/e2e/session_window_fixture.h"
#include "tests/e2e/x_window_close.h"
#include "tests/support/echo_target.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_input_watcher.h"

namespace {

using namespace server_e2e;
using e2e_x::Rect;
using headless_e2e::kPassword;

constexpr int kPeerWidth = 1280, kPeerHeight = 800;

class SessionWindowTest : public session_window::SessionWindowFixture {
 protected:
  // The server on its display with the pattern drawn; then the window's display and bus.
  void start(bool pattern = true) {
    start_password_server();
    if (HasFatalFailure()) return;
    use_display(*display_);
    if (pattern) drawn_pattern::draw(display_->display());
    start_window_display();
  }

  // The session window `command` for this server with `password` (then `rest`), on its own
  // display and HOME.
  void open_window(std::string_view password, const std::string& command = "--connect",
                   const std::vector<std::string>& rest = {}) {
    std::vector<std::string> args{command, id_, std::string(password)};
    args.insert(args.end(), rest.begin(), rest.end());
    start_window(args, {}, [this] {
      // The peer's display shrunk into the window: the picture shows whole at any window size.
      const fs::path peers = window_config() / "peers";
      fs::create_directories(peers);
      const fs::path peer = peers / (id_ + ".toml");
      ASSERT_TRUE(base::write_file_atomic(peer, read_text(peer) + "view_style = 'shrink'\n"));
    });
  }

  // This process's X connections from here on go to `display`.
  static void use_display(const test_support::Xvfb& display) {
    for (const auto& [name, value] : display.env()) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Luma PSNR of the window's rectangle against `drawn` scaled into it, leaving out a band of 3
  // pixels along each block edge (where the scaling mixes two blocks); with `counted`, only the
  // points of the peer's screen it holds for.
  double window_psnr(const Rect& r, const drawn_pattern::Picture& drawn,
                     const std::function<bool(int, int)>& counted = {}) {
    const std::string screen = e2e_x::screen_rgb(*window_display_);
    if (screen.size() != 1920u * 1080u * 3u || r.w <= 0 || r.h <= 0) return 0;
    auto near_edge = [](int size, int peer, const std::vector<int>& edges) {
      std::vector<bool> near(static_cast<std::size_t>(size));
      for (int edge : edges)
        for (int at = edge * size / peer, v = std::max(0, at - 3); v <= std::min(size - 1, at + 3);
             ++v)
          near[static_cast<std::size_t>(v)] = true;
      return near;
    };
    const auto near_x = near_edge(r.w, drawn.width, drawn.edges_x);
    const auto near_y = near_edge(r.h, drawn.height, drawn.edges_y);
    std::vector<std::uint8_t> got, want;
    for (int y = 0; y < r.h; ++y) {
      if (near_y[static_cast<std::size_t>(y)]) continue;
      for (int x = 0; x < r.w; ++x) {
        if (near_x[static_cast<std::size_t>(x)]) continue;
        const int sx = r.x + x, sy = r.y + y;
        const int px = x * drawn.width / r.w, py = y * drawn.height / r.h;
        if (sx < 0 || sy < 0 || sx >= 1920 || sy >= 1080 || (counted && !counted(px, py))) continue;
        const char* g = &screen[(sy * 1920 + sx) * 3];
        const std::uint8_t* p = &drawn.rgb[(std::size_t(py) * drawn.width + px) * 3];
        got.insert(got.end(), g, g + 3);
        want.insert(want.end(), p, p + 3);
      }
    }
    return got.empty() ? 0 : drawn_pattern::luma_psnr(got, want);
  }

  // Where the window shows the peer's display of `peer_w` × `peer_h`: below the 32 px header,
  // inside the 1 px frame, shrunk to fit and centred (as the page lays out the "shrink" view).
  static Rect video_rect(const Rect& window, int peer_w, int peer_h) {
    const double bw = window.w - 2, bh = window.h - 2 - 32;
    const double s = std::min(1.0, std::min(bw / peer_w, bh / peer_h));
    const double w = peer_w * s, h = peer_h * s;
    return Rect{window.x + static_cast<int>(std::lround(1 + (bw - w) / 2)),
                window.y + static_cast<int>(std::lround(1 + 32 + (bh - h) / 2)),
                static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h))};
  }

  // The video's PSNR against `drawn` once it reaches 30 dB, or its last value after `limit`;
  // the window is looked up for each try (the page sizes it once the first image is known).
  double wait_psnr(const drawn_pattern::Picture& drawn,
                   const std::function<bool(int, int)>& counted = {},
                   std::chrono::seconds limit = 60s) {
    double psnr = 0;
    test_support::wait_until(
        [&] {
          psnr = video_psnr(drawn, counted);
          return !(psnr < 30);
        },
        limit, 500ms);
    return psnr;
  }
  double video_psnr(const drawn_pattern::Picture& drawn,
                    const std::function<bool(int, int)>& counted = {}) {
    auto w = find_window();
    if (!w) return 0;
    return window_psnr(video_rect(w->rect, drawn.width, drawn.height), drawn, counted);
  }
};

TEST_F(SessionWindowTest, ShowsWhatThePeerDrewAndClosingSendsOneClose) {
  start();
  if (HasFatalFailure()) return;
  open_window(kPassword);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window_x().ok());
  auto w = wait_window();
  ASSERT_TRUE(w) << window_diagnostics();
  const double psnr = wait_psnr(drawn_pattern::pattern_picture(kPeerWidth, kPeerHeight));
  EXPECT_GE(psnr, 30.0) << window_diagnostics();
  std::cout << "luma PSNR of the window's video rectangle: " << psnr << " dB\n";

  e2e_x::send_delete_window(window_x().c, w->id);
  EXPECT_EQ(window_->wait_exit(30s), std::optional<int>(0)) << window_diagnostics();
  // The server hears the session's one close.
  EXPECT_TRUE(wait_log("receive close reason:", 10s)) << window_diagnostics();
  std::this_thread::sleep_for(1s);
  std::size_t closes = 0;
  const std::string text = logs();
  for (auto at = text.find("receive close reason:"); at != std::string::npos;
       at = text.find("receive close reason:", at + 1))
    ++closes;
  EXPECT_EQ(closes, 1u) << window_diagnostics();
}

TEST_F(SessionWindowTest, AClickInTheWindowReachesThePeerAtTheMappedPoint) {
  start(false);
  if (HasFatalFailure()) return;
  test_support::XInputWatcher watcher(display_->display());
  ASSERT_TRUE(watcher.ok());
  open_window(kPassword);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window_x().ok());
  auto w = wait_window();
  ASSERT_TRUE(w) << window_diagnostics();
  // Until the peer's display size is known the page has no mapping (and the session may not
  // be logged in): click until a press arrives at the mapped point, a quarter into the video's
  // width and half into its height, the window looked up for each try (the page sizes it once
  // the first image is known).
  std::optional<std::pair<int, int>> at;
  int want_x = 0, want_y = 0;
  Rect r = w->rect;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    if (auto now = find_window()) r = now->rect;
    const Rect v = video_rect(r, kPeerWidth, kPeerHeight);
    const int wx = v.w / 4, wy = v.h / 2;
    want_x = wx * kPeerWidth / v.w;
    want_y = wy * kPeerHeight / v.h;
    xdotool({"mousemove", std::to_string(v.x + wx), std::to_string(v.y + wy), "click", "1"});
    auto press = watcher.wait_for(
        [](const test_support::XInputEvent& e) {
          return e.type == XCB_BUTTON_PRESS && e.detail == 1;
        },
        1s);
    if (!press) continue;
    at = watcher.pointer();
    if (std::abs(at->first - want_x) <= 2 && std::abs(at->second - want_y) <= 2) break;
    // Somewhere else first, so that the next click is a move too.
    xdotool({"mousemove", std::to_string(r.x + 5), std::to_string(r.y + 5)});
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(at) << "no click reached the peer\n" << window_diagnostics();
  EXPECT_NEAR(at->first, want_x, 2) << window_diagnostics();
  EXPECT_NEAR(at->second, want_y, 2);
}

// A wrong password brings the window's password prompt; the right one typed into it logs in, and
// what the peer drew shows.
TEST_F(SessionWindowTest, AWrongPasswordBringsThePromptAndTheTypedOneLogsIn) {
  start();
  if (HasFatalFailure()) return;
  open_window("not-the-password");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window_x().ok());
  auto w = wait_window();
  ASSERT_TRUE(w) << window_diagnostics();
  const auto drawn = drawn_pattern::pattern_picture(kPeerWidth, kPeerHeight);
  double psnr = video_psnr(drawn);
  EXPECT_LT(psnr, 30.0) << "the pattern showed before any login";
  // The prompt takes the focus when it shows: type into it until the pattern arrives.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       psnr < 30 && std::chrono::steady_clock::now() < deadline;) {
    xdotool({"windowfocus", "--sync", std::to_string(w->id), "type", "--delay", "20",
             std::string(kPassword)});
    xdotool({"key", "Return"});
    for (int i = 0; i < 6 && psnr < 30; ++i) {
      std::this_thread::sleep_for(500ms);
      psnr = video_psnr(drawn);
    }
  }
  EXPECT_GE(psnr, 30.0) << window_diagnostics();
}

// The pointer enters the window (the page's "enter", which starts the keyboard grab) and keys
// typed there reach the X client on the peer's display with their keysyms, pressed and released
// in order, in each keyboard mode stored for the peer (the session reads it as each key goes).
class SessionWindowKeysTest : public SessionWindowTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionWindowKeysTest, KeysTypedAfterEnterReachThePeer) {
  start(false);
  if (HasFatalFailure()) return;
  test_support::XInputWatcher watcher(display_->display());
  ASSERT_TRUE(watcher.ok());
  const fs::path peers = window_config() / "peers";
  fs::create_directories(peers);
  ASSERT_TRUE(base::write_file_atomic(peers / (id_ + ".toml"),
                                      "keyboard_mode = '" + std::string(GetParam()) + "'\n"));
  open_window(kPassword);
  if (HasFatalFailure()) return;
  auto w = wait_window();
  ASSERT_TRUE(w) << window_diagnostics();
  const Rect r = w->rect;
  auto press_of = [](std::uint32_t keysym) {
    return [keysym](const test_support::XInputEvent& e) {
      return e.type == XCB_KEY_PRESS && e.keysym == keysym;
    };
  };
  // Until the session is logged in the keys go nowhere, and the grab that "enter" asks for is
  // taken on the window's own thread a moment later: the pointer enters anew and, once the
  // window has asked for the grab, a key is typed, until one arrives.
  auto grab_runs = [this] {
    const std::string text = window_logs();
    std::size_t n = 0;
    for (auto at = text.find("[grab] Run("); at != std::string::npos;
         at = text.find("[grab] Run(", at + 1))
      ++n;
    return n;
  };
  std::optional<test_support::XInputEvent> first;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !first && std::chrono::steady_clock::now() < deadline;) {
    const std::size_t runs = grab_runs();
    xdotool({"mousemove", std::to_string(r.x + r.w + 10), std::to_string(r.y + r.h + 10)});
    xdotool({"mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)});
    test_support::wait_until([&] { return grab_runs() != runs; }, 5s, 50ms);
    std::this_thread::sleep_for(300ms);
    xdotool({"type", "--delay", "50", "q"});
    first = watcher.wait_for(press_of('q'), 1s);
  }
  ASSERT_TRUE(first) << "no key reached the peer\n" << window_diagnostics();
  xdotool({"type", "--delay", "50", "kiwi"});
  xdotool({"key", "Return"});
  for (std::uint32_t keysym : {0x6bu, 0x69u, 0x77u, 0x69u, 0xff0du}) {
    auto press = watcher.wait_for(press_of(keysym), 30s);
    ASSERT_TRUE(press) << "keysym " << std::hex << keysym << "\n" << window_diagnostics();
    auto release = watcher.wait_for(
        [&](const test_support::XInputEvent& e) {
          return e.type == XCB_KEY_RELEASE && e.detail == press->detail;
        },
        30s);
    EXPECT_TRUE(release) << "keysym " << std::hex << keysym;
  }
  // A shifted letter arrives with Shift held.
  xdotool({"key", "shift+a"});
  auto shifted = watcher.wait_for(press_of('a'), 30s);
  ASSERT_TRUE(shifted) << window_diagnostics();
  EXPECT_TRUE(shifted->state & XCB_MOD_MASK_SHIFT) << "state " << shifted->state;
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionWindowKeysTest,
                         ::testing::Values("legacy", "map", "translate"));

// The peer's screen at 1920×1080 covered with 16×16 blocks of many colours shows in the window
// (made the peer's size, so that each block shows whole); then some blocks spread over the screen
// change colour, and the change shows too.
TEST_F(SessionWindowTest, SmallBlocksAt1080pShowAndTheirChangesToo) {
  display_options_.width = 1920;
  display_options_.height = 1080;
  start(false);
  if (HasFatalFailure()) return;
  drawn_pattern::BlockGrid grid(1920, 1080);
  grid.draw(display_->display());
  open_window(kPassword);
  if (HasFatalFailure()) return;
  auto w = wait_window();
  ASSERT_TRUE(w) << window_diagnostics();
  // The video made the peer's size: the window as large as the screen and its frame and
  // header, with its video rectangle on the screen's.
  xdotool({"windowsize", "--sync", std::to_string(w->id), "1922", "1114"});
  xdotool({"windowmove", "--sync", std::to_string(w->id), "-1", "-33"});
  w = wait_window();
  ASSERT_TRUE(w);
  const Rect r = w->rect;
  EXPECT_EQ(r.w, 1922);
  EXPECT_EQ(r.h, 1114);
  const Rect video = video_rect(r, 1920, 1080);
  EXPECT_EQ(video.x, 0);
  EXPECT_EQ(video.y, 0);
  EXPECT_EQ(video.w, 1920);
  const double psnr = wait_psnr(grid.picture());
  EXPECT_GE(psnr, 30.0) << window_diagnostics();
  std::cout << "luma PSNR of the block grid in the window: " << psnr << " dB\n";

  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < 40; ++i) changed.push_back(i * grid.blocks() / 40 + i % 7);
  grid.change(display_->display(), changed);
  const auto after = grid.picture();
  auto in_changed = [&](int x, int y) {
    return std::ranges::find(changed, grid.block_at(x, y)) != changed.end();
  };
  const double changed_psnr = wait_psnr(after, in_changed);
  EXPECT_GE(changed_psnr, 30.0) << window_diagnostics();
  // The codec may refine the rest of the picture over a few frames after the change.
  const double whole_psnr = wait_psnr(after);
  EXPECT_GE(whole_psnr, 30.0) << window_diagnostics();
  std::cout << "luma PSNR of the whole grid after the change: " << whole_psnr << " dB\n";
  std::cout << "luma PSNR of the " << changed.size() << " changed blocks: " << changed_psnr
            << " dB\n";
}

// A port-forward window ("--port-forward ID PASSWORD listen-port remote-host remote-port")
// listens on this side and carries each connection through the session to an echo on the peer's
// side: bytes of every value come back as they went.
TEST_F(SessionWindowTest, APortForwardWindowReachesAnEchoOnThePeersSide) {
  start(false);
  if (HasFatalFailure()) return;
  test_support::EchoTarget echo(1);
  const std::uint16_t local = test_support::free_port();
  open_window(kPassword, "--port-forward",
              {std::to_string(local), "127.0.0.1", std::to_string(echo.port())});
  if (HasFatalFailure()) return;
  std::string data;
  for (int i = 0; i < 6000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xff);
  data += "\xff\xfe\xc0\x80\xed\xa0\x80";
  data += std::string("\0\0\0", 3);
  // The window listens once it has started; its first connection logs in.
  std::string back;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       back != data && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(200ms)) {
    back = test_support::round_trip(local, data);
    if (!back.starts_with("connect: ")) break;
  }
  EXPECT_TRUE(back == data) << back.size() << " bytes back\n" << window_diagnostics();
  EXPECT_EQ(test_support::round_trip(local, "second"), "second") << window_diagnostics();
  EXPECT_GE(echo.accepted(), 2);
}

// A session window in the user's language ("lang" 'de') whose peer sends a chat message (the
// page's `newMessage`, as the session calls it): the page's texts come translated, and the chat
// window opens on the chat page the handler composes (the engine loads no page by name).
TEST_F(SessionWindowTest, TheWindowsTextsAreTranslatedAndAChatMessageOpensTheChat) {
  start(false);
  if (HasFatalFailure()) return;
  const fs::path script = home_->root() / "page-script.js";
  ASSERT_TRUE(base::write_file_atomic(
      script,
      "newMessage('hello from the peer');\n"
      "JSON.stringify({close: String(handler.t('Close')), chat: !!chat_window});\n"));
  const std::uint16_t local = test_support::free_port();
  start_window({"--port-forward", id_, std::string(kPassword), std::to_string(local), "127.0.0.1",
                std::to_string(test_support::free_port())},
               {{"PELVANTOR_TEST_PAGE_SCRIPT", script.string()}, {"NO_AT_BRIDGE", "1"}}, [this] {
                 ASSERT_TRUE(base::write_file_atomic(
                     window_config() / "QuorvaneInternal_local.toml", "[options]\nlang = 'de'\n"));
               });
  if (HasFatalFailure()) return;
  std::string result;
  test_support::wait_until(
      [&] {
        const std::string out = read_text(output_);
        const auto at = out.find("page script ");
        if (at == std::string::npos) return false;
        result = out.substr(at, out.find('\n', at) - at);
        return true;
      },
      60s, 100ms);
  EXPECT_EQ(result, R"(page script result: {"close":"Schließen","chat":true})")
      << window_diagnostics();
}

}  // namespace

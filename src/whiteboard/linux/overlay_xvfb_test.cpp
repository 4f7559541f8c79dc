// ctest-label: integration
// The overlay process's body on real X servers: Xvfb with and without xcompmgr, and Xorg's dummy
// driver with two monitors. The test paints its own desktop window below the overlay, feeds the
// overlay through its real endpoint and reads the pixels back from the root.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_test_support.h"
#include "src/whiteboard/linux/overlay_process.h"
#include "src/whiteboard/linux/overlay_window.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_commands.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_desktop.h"
#include "tests/support/x_desktop_fixture.h"
#include "tests/support/xorg_dummy.h"
#include "tests/support/xvfb.h"

namespace libquorvane::whiteboard::linux {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test_support::Desktop;
using test_support::kDesktop;
using test_support::wait_until;

// The server's side of the overlay's endpoint, as the client in the server speaks it.
class OverlayPeer {
 public:
  template <class T>
  T run(asio::awaitable<T> body) {
    return test_support::run_on(io_, std::move(body));
  }
  bool connect(const std::string& postfix) {
    auto connected = run(ipc::ipc_connect(1000, postfix));
    if (!connected) return false;
    connection_ = std::move(*connected);
    return true;
  }
  void send(std::string key, ipc::CustomEvent event) {
    auto sent = run(ipc::ipc_send(
        connection_, ipc::Data{ipc::data::Whiteboard{{std::move(key), std::move(event)}}}));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  void cursor(std::string key, float x, float y, std::uint32_t argb, std::string text,
              std::int32_t btns = 0) {
    send(std::move(key), ipc::CustomEvent{ipc::custom_event::Cursor{
                             ipc::Cursor{x, y, argb, btns, std::move(text)}}});
  }
  void close() { connection_.close(); }

 private:
  asio::io_context io_;
  ipc::IpcConnection connection_;
};

// The overlay's body on a thread of this process, on the display the environment names.
class RunningOverlay {
 public:
  explicit RunningOverlay(std::string postfix, std::chrono::milliseconds idle_limit = 30s,
                          std::function<bool()> x11 = {}) {
    options_.postfix = std::move(postfix);
    options_.idle_limit = idle_limit;
    options_.stats = &stats_;
    options_.x11 = std::move(x11);
    thread_ = std::thread([this] {
      whiteboard_process_main(options_);
      ended_ = true;
    });
  }
  ~RunningOverlay() {
    if (thread_.joinable()) thread_.join();
  }
  bool ready() {
    return wait_until([this] { return stats_.window != 0 && stats_.listening; }, 10s, 20ms);
  }
  bool ended() {
    return wait_until([this] { return ended_.load(); }, 10s, 20ms);
  }
  OverlayStats& stats() { return stats_; }

 private:
  OverlayOptions options_;
  OverlayStats stats_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The endpoints of these tests lie in folders of their own, removed after the last test.
[[maybe_unused]] ::testing::Environment* const kPrivateIpcFolders =
    ::testing::AddGlobalTestEnvironment(new ipc::testing::IpcTestAppEnvironment);

std::string unique_postfix() { return "_whiteboard_test" + std::to_string(::getpid()); }

class OverlayOnXvfbTest : public test_support::XDesktopTest {
 protected:
  OverlayOnXvfbTest() : XDesktopTest({"WAYLAND_DISPLAY"}) {}
};

TEST_P(OverlayOnXvfbTest, OneClickThroughDockWindowShowsThePointerAndDrawsNothingAtRest) {
  const bool composited = this->composited();
  Desktop& desktop = this->desktop();
  RunningOverlay overlay(unique_postfix());
  ASSERT_TRUE(overlay.ready());
  const xcb_window_t window = overlay.stats().window;

  // One override-redirect dock window over the whole screen, depth 32, on top.
  int docks = 0;
  for (xcb_window_t w : desktop.stack()) docks += desktop.is_dock(w);
  EXPECT_EQ(docks, 1);
  auto* attributes = xcb_get_window_attributes_reply(
      desktop.c(), xcb_get_window_attributes(desktop.c(), window), nullptr);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->override_redirect, 1);
  std::free(attributes);
  auto* geometry =
      xcb_get_geometry_reply(desktop.c(), xcb_get_geometry(desktop.c(), window), nullptr);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1280);
  EXPECT_EQ(geometry->height, 800);
  EXPECT_EQ(geometry->depth, 32);
  std::free(geometry);

  OverlayPeer peer;
  ASSERT_TRUE(peer.connect(unique_postfix()));
  peer.cursor("7-cursor", 100, 100, 0xFF0000FF, "ann");
  peer.cursor("8-cursor", 400, 100, 0x80FF0000, "bob");
  ASSERT_TRUE(wait_until([&] { return desktop.pixel(103, 115) == 0x0000FF; }, 10s, 20ms))
      << std::hex << desktop.pixel(103, 115);
  // The black outline left of the arrow's edge (blended where it covers half a pixel).
  const std::uint32_t outline = desktop.pixel(99, 115);
  EXPECT_LE(outline >> 16, 0x33u / 2 + 2) << std::hex << outline;
  EXPECT_LE(outline & 0xFF, 0x99u / 2 + 2) << std::hex << outline;
  // The white label box right of and below the tip.
  int white = 0;
  for (int y = 120; y < 145; ++y)
    for (int x = 133; x < 170; ++x) white += desktop.pixel(x, y) == 0xFFFFFF;
  EXPECT_GT(white, 20);
  // Off the shapes the desktop shows as it is.
  EXPECT_EQ(desktop.pixel(300, 300), kDesktop);
  EXPECT_EQ(desktop.pixel(120, 105), kDesktop);
  if (composited) {
    // Half-transparent red over the desktop: (255·0.5 + 0x33·0.5, 0x66·0.5, 0x99·0.5).
    const std::uint32_t mixed = desktop.pixel(403, 115);
    EXPECT_NEAR(static_cast<int>(mixed >> 16), 153, 3) << std::hex << mixed;
    EXPECT_NEAR(static_cast<int>((mixed >> 8) & 0xFF), 51, 3) << std::hex << mixed;
    EXPECT_NEAR(static_cast<int>(mixed & 0xFF), 76, 3) << std::hex << mixed;
  }

  // At rest nothing is drawn (the server may still ask for an exposure it owed).
  std::this_thread::sleep_for(300ms);
  const auto frames = overlay.stats().frames.load();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(overlay.stats().frames.load(), frames);

  // The input shape is empty: a click on the arrow reaches the desktop below.
  auto* input = xcb_shape_get_rectangles_reply(
      desktop.c(), xcb_shape_get_rectangles(desktop.c(), window, XCB_SHAPE_SK_INPUT), nullptr);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->rectangles_len, 0u);
  std::free(input);
  desktop.pressed();
  ASSERT_TRUE(base::run_process({"xdotool", "mousemove", "103", "115", "click", "1"}));
  EXPECT_TRUE(wait_until([&] { return desktop.pressed(); }, 10s, 20ms));

  peer.send("7-cursor", ipc::CustomEvent{ipc::custom_event::Clear{}});
  EXPECT_TRUE(wait_until([&] { return desktop.pixel(103, 115) == kDesktop; }, 10s, 20ms));
  // The closed connection ends the overlay.
  peer.close();
  EXPECT_TRUE(overlay.ended());
}

INSTANTIATE_TEST_SUITE_P(Compositor, OverlayOnXvfbTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "xcompmgr" : "none"; });

// An overlay on an Xvfb of its own with a desktop window below it and one peer connected.
class OverlayWithPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test_support::Xvfb::start();
    ASSERT_TRUE(started) << started.error().message();
    xvfb_ = std::move(*started);
    env_.emplace(xvfb_->env(), std::vector<std::string>{"WAYLAND_DISPLAY"});
    desktop_.emplace();
    overlay_.emplace(unique_postfix());
    ASSERT_TRUE(overlay_->ready());
    peer_.emplace();
    ASSERT_TRUE(peer_->connect(unique_postfix()));
  }
  Desktop& desktop() { return *desktop_; }
  RunningOverlay& overlay() { return *overlay_; }
  OverlayPeer& peer() { return *peer_; }

 private:
  // Ended in the reverse order: the peer, the overlay, the desktop window, then the X server.
  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::optional<test_support::ScopedEnv> env_;
  std::optional<Desktop> desktop_;
  std::optional<RunningOverlay> overlay_;
  std::optional<OverlayPeer> peer_;
};

TEST_F(OverlayWithPeerTest, RaisedAgainWhenAWindowIsStackedAboveIt) {
  auto& desktop = this->desktop();
  auto& overlay = this->overlay();
  auto& peer = this->peer();
  Desktop above;  // a second desktop window mapped over everything
  EXPECT_TRUE(
      wait_until([&] { return desktop.stack().back() == overlay.stats().window; }, 10s, 20ms));
  peer.close();
  EXPECT_TRUE(overlay.ended());
}

// Without a compositor the bounding shape holds exactly the drawn pixels, frame after frame,
// while ripples grow and fade over one another, labels cross them, pointers move and one hangs
// off the window's corner; a frame that draws the same picture leaves the shape as it was.
TEST(OverlayShapeTest, BoundingShapeIsExactlyTheDrawnPixels) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env(), {"WAYLAND_DISPLAY"});
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  auto window = OverlayWindow::create(c, 0, DisplayRect{0, 0, 1280, 800});
  ASSERT_TRUE(window) << window.error().message();
  auto font = lookup_label_font();
  ASSERT_TRUE(font) << font.error().message();
  const std::int64_t w = (*window)->width(), h = (*window)->height();

  // The picture's shared segment is this user's alone and already marked for removal.
  int segments = 0;
  std::ifstream shm("/proc/sysvipc/shm");
  std::string line;
  std::getline(shm, line);
  while (std::getline(shm, line)) {
    std::istringstream fields(line);
    std::string key, id, perms;
    std::uint64_t size = 0;
    pid_t creator = 0;
    fields >> key >> id >> perms >> size >> creator;
    if (creator != ::getpid()) continue;
    ++segments;
    const unsigned long mode = std::stoul(perms, nullptr, 8);
    EXPECT_EQ(mode & 0777, 0600u) << line;
    EXPECT_NE(mode & 01000, 0u) << line;  // SHM_DEST
    EXPECT_EQ(size, static_cast<std::uint64_t>(w * h * 4));
  }
  EXPECT_EQ(segments, 1);

  // The pixels the server's bounding shape covers, against those drawn.
  auto mismatches = [&] {
    auto* reply = xcb_shape_get_rectangles_reply(
        c, xcb_shape_get_rectangles(c, (*window)->id(), XCB_SHAPE_SK_BOUNDING), nullptr);
    if (!reply) return std::int64_t{-1};
    std::vector<std::uint8_t> covered(static_cast<std::size_t>(w * h));
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
      for (std::int64_t y = rects[i].y; y < rects[i].y + rects[i].height; ++y)
        for (std::int64_t x = rects[i].x; x < rects[i].x + rects[i].width; ++x)
          if (x >= 0 && y >= 0 && x < w && y < h) covered[y * w + x] = 1;
    std::free(reply);
    std::int64_t wrong = 0;
    const std::uint32_t* picture = (*window)->picture();
    for (std::int64_t i = 0; i < w * h; ++i) wrong += covered[i] != ((picture[i] >> 24) != 0);
    return wrong;
  };

  OverlayScene scene;
  const Clock::time_point t0 = Clock::now();
  auto cursor = [](float x, float y, std::string text, int btns) {
    return ipc::CustomEvent{ipc::custom_event::Cursor{
        ipc::Cursor{x, y, 0xFF000000u | static_cast<std::uint32_t>(x * 7919) % 0xFFFFFF, btns,
                    std::move(text)}}};
  };
  scene.apply({"corner-cursor", cursor(-9, -14, "off the edge", 0)}, t0);
  for (int frame = 0; frame < 16; ++frame) {
    SCOPED_TRACE(frame);
    const Clock::time_point now = t0 + frame * 35ms;
    const float x = 200 + frame * 13.37f, y = 150 + (frame % 5) * 9.5f;
    scene.apply({"1-cursor", cursor(x, y, "Ann Example", frame % 3 == 0 ? 1 : 0)}, now);
    scene.apply({"2-cursor", cursor(x + 41, y + 23, "Bob", frame % 4 == 1 ? 1 : 0)}, now);
    ASSERT_TRUE((*window)->draw(scene, font->get(), now));
    EXPECT_EQ(mismatches(), 0);
  }
  // At the picture's end (every ripple over) the same frame twice.
  const Clock::time_point later = t0 + 2s;
  ASSERT_TRUE((*window)->draw(scene, font->get(), later));
  ASSERT_TRUE((*window)->draw(scene, font->get(), later));
  EXPECT_EQ(mismatches(), 0);
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    EXPECT_NE(event->response_type, 0)
        << x_error_text(reinterpret_cast<xcb_generic_error_t*>(event));
    std::free(event);
  }
  window->reset();
  xcb_disconnect(c);
}

// With a monitor left of the primary one the window starts at −1280, and a pointer is drawn from
// the window's own left edge: x = 100 lands 100 pixels into the window, not at 100 on the root.
TEST(OverlayWindowTest, AWindowLeftOfTheOriginDrawsFromItsOwnEdge) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env(), {"WAYLAND_DISPLAY"});
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  auto window =
      OverlayWindow::create(c, 0, displays_rect({{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}}));
  ASSERT_TRUE(window) << window.error().message();
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, (*window)->id()), nullptr);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x, -1280);
  EXPECT_EQ(geometry->y, 0);
  EXPECT_EQ(geometry->width, 3200);
  EXPECT_EQ(geometry->height, 1080);
  std::free(geometry);

  OverlayScene scene;
  const Clock::time_point now = Clock::now();
  scene.apply(
      {"1-cursor",
       ipc::CustomEvent{ipc::custom_event::Cursor{ipc::Cursor{100, 100, 0xFF0000FF, 0, ""}}}},
      now);
  ASSERT_TRUE((*window)->draw(scene, nullptr, now));
  const std::uint32_t* picture = (*window)->picture();
  EXPECT_EQ(picture[115 * 3200 + 103], 0xFF0000FFu);
  EXPECT_EQ(picture[115 * 3200 + 1280 + 103], 0u);
  window->reset();
  xcb_disconnect(c);
}

TEST(OverlayStartTest, EndsWhenNoClientComes) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env(), {"WAYLAND_DISPLAY"});
  vqz_common::log::LogCapture::get().clear();
  RunningOverlay overlay(unique_postfix(), 300ms);
  ASSERT_TRUE(overlay.ready());
  EXPECT_TRUE(overlay.ended());
  EXPECT_NE(vqz_common::log::LogCapture::get().text().find("No whiteboard client connected"),
            std::string::npos);
}

// Without any font the overlay says so once and goes on: the arrow is drawn, no label.
TEST(OverlayStartTest, WithoutAFontTheArrowsComeWithoutLabels) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::TempDir dir;
  const auto conf = dir.path() / "fonts.conf";
  { std::ofstream(conf) << "<?xml version=\"1.0\"?><fontconfig></fontconfig>\n"; }
  auto session = (*xvfb)->env();
  session["FONTCONFIG_FILE"] = conf.string();
  test_support::ScopedEnv env(session, {"WAYLAND_DISPLAY"});
  Desktop desktop;
  vqz_common::log::LogCapture::get().clear();
  RunningOverlay overlay(unique_postfix());
  ASSERT_TRUE(overlay.ready());
  EXPECT_EQ(vqz_common::log::LogCapture::count(
                vqz_common::log::LogCapture::get().text(),
                "Failed to create font face: No monospace or sans-serif font found!"),
            1u);
  OverlayPeer peer;
  ASSERT_TRUE(peer.connect(unique_postfix()));
  peer.cursor("7-cursor", 100, 100, 0xFF0000FF, "ann");
  ASSERT_TRUE(wait_until([&] { return desktop.pixel(103, 115) == 0x0000FF; }, 10s, 20ms));
  int white = 0;
  for (int y = 110; y < 160; ++y)
    for (int x = 120; x < 200; ++x) white += desktop.pixel(x, y) == 0xFFFFFF;
  EXPECT_EQ(white, 0);
  peer.close();
  EXPECT_TRUE(overlay.ended());
}

// An X server that lists no displays leaves the overlay nothing to cover: it says so and ends
// without a window or a client.
TEST(OverlayStartTest, WithoutTheDisplayListTheOverlayEndsLogged) {
  auto xvfb = test_support::Xvfb::start({.disabled_extensions = {"RANDR"}});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env(), {"WAYLAND_DISPLAY"});
  vqz_common::log::LogCapture::get().clear();
  RunningOverlay overlay(unique_postfix());
  EXPECT_TRUE(overlay.ended());
  EXPECT_EQ(overlay.stats().window, 0u);
  EXPECT_NE(vqz_common::log::LogCapture::get().text().find("Failed to get displays rect: "),
            std::string::npos)
      << vqz_common::log::LogCapture::get().text();
}

TEST(OverlayStartTest, WithoutAnXDisplayTheEventLoopCannotBeCreated) {
  vqz_common::log::LogCapture::get().clear();
  {
    test_support::ScopedEnv env({{"DISPLAY", ":9999"}}, {"WAYLAND_DISPLAY"});
    RunningOverlay overlay(unique_postfix());
    EXPECT_TRUE(overlay.ended());
  }
  EXPECT_NE(vqz_common::log::LogCapture::get().text().find("Failed to create event loop: "),
            std::string::npos);
}

// The X server going away (the session's display ending) at any moment of the overlay's start
// or while it shows a pointer ends the overlay: it neither faults nor waits for a client.
TEST(OverlayStartTest, TheDisplayGoingAwayEndsTheOverlayAtAnyMoment) {
  for (auto delay : {0ms, 5ms, 20ms, 50ms, 100ms, 200ms}) {
    SCOPED_TRACE(testing::Message() << "X server stopped after " << delay.count() << " ms");
    auto xvfb = test_support::Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    test_support::ScopedEnv env((*xvfb)->env(), {"WAYLAND_DISPLAY"});
    RunningOverlay overlay(unique_postfix());
    std::this_thread::sleep_for(delay);
    xvfb->reset();
    EXPECT_TRUE(overlay.ended());
  }
  vqz_common::log::LogCapture::get().clear();
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env(), {"WAYLAND_DISPLAY"});
  RunningOverlay overlay(unique_postfix());
  ASSERT_TRUE(overlay.ready());
  OverlayPeer peer;
  ASSERT_TRUE(peer.connect(unique_postfix()));
  peer.cursor("peer", 100, 100, 0xffff0000, "Peer");
  ASSERT_TRUE(wait_until([&] { return overlay.stats().frames > 0; }, 10s, 20ms));
  xvfb->reset();
  EXPECT_TRUE(overlay.ended());
  EXPECT_NE(vqz_common::log::LogCapture::get().text().find("the X connection was lost"),
            std::string::npos)
      << vqz_common::log::LogCapture::get().text();
}

// On Wayland the overlay draws through Xwayland: it takes the display pgrep names for Xwayland
// and drops WAYLAND_DISPLAY before it connects. Without an Xwayland it ends at once, writes no
// record and never opens its endpoint.
TEST(OverlayWaylandTest, ThroughXwaylandOrNotAtAll) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  const std::string display = (*xvfb)->display();
  auto session = (*xvfb)->env();
  session.erase("DISPLAY");
  session["WAYLAND_DISPLAY"] = "wayland-7";
  test_support::ScopedEnv env(session, {"DISPLAY"});
  test_support::FakeCommands fakes;
  fakes.install_path();
  const auto wayland = [] { return false; };

  fakes.add("pgrep", test_support::FakeBehaviour::answers("", 1));
  vqz_common::log::LogCapture::get().clear();
  {
    RunningOverlay overlay(unique_postfix(), 30s, wayland);
    EXPECT_TRUE(overlay.ended());
    EXPECT_FALSE(overlay.stats().listening);
  }
  EXPECT_EQ(vqz_common::log::LogCapture::get().text(), "");
  EXPECT_FALSE(OverlayPeer().connect(unique_postfix()));
  EXPECT_EQ(std::getenv("DISPLAY"), nullptr);

  fakes.add("pgrep", test_support::FakeBehaviour::answers("4242 /usr/bin/Xwayland " + display +
                                                          " -rootless -terminate\n"));
  RunningOverlay overlay(unique_postfix(), 30s, wayland);
  ASSERT_TRUE(overlay.ready());
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(std::string(std::getenv("DISPLAY")), display);
  EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
  Desktop desktop;
  OverlayPeer peer;
  ASSERT_TRUE(peer.connect(unique_postfix()));
  peer.cursor("1-cursor", 100, 100, 0xFF0000FF, "ann");
  EXPECT_TRUE(wait_until([&] { return desktop.pixel(103, 115) == 0x0000FF; }, 10s, 20ms));
  peer.close();
  EXPECT_TRUE(overlay.ended());
  EXPECT_EQ(fakes.calls("pgrep"),
            (std::vector<std::vector<std::string>>(2, std::vector<std::string>{"-a", "Xwayland"})));
}

TEST(OverlayOnXorgDummyTest, OneWindowSpansBothMonitors) {
  auto xorg = test_support::XorgDummy::start();
  if (!xorg) GTEST_SKIP() << "no Xorg with the dummy driver here: " << xorg.error().message();
  ASSERT_TRUE((*xorg)->add_second_monitor());
  test_support::ScopedEnv env((*xorg)->env(), {"WAYLAND_DISPLAY"});
  Desktop desktop;
  RunningOverlay overlay(unique_postfix());
  ASSERT_TRUE(overlay.ready());
  auto* geometry = xcb_get_geometry_reply(
      desktop.c(), xcb_get_geometry(desktop.c(), overlay.stats().window), nullptr);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x, 0);
  EXPECT_EQ(geometry->width, 3200);
  EXPECT_EQ(geometry->height, 1080);
  std::free(geometry);
  OverlayPeer peer;
  ASSERT_TRUE(peer.connect(unique_postfix()));
  peer.cursor("1-cursor", 2000, 100, 0xFF00FF00, "on the second monitor");
  EXPECT_TRUE(wait_until([&] { return desktop.pixel(2003, 115) == 0x00FF00; }, 10s, 20ms));
  // A monitor switched off while the overlay runs leaves the window as it was made (the screen
  // itself shrinks to the first monitor).
  ASSERT_TRUE((*xorg)->xrandr({"--output", "DUMMY1", "--off"}));
  peer.cursor("1-cursor", 500, 100, 0xFF00FF00, "back on the first");
  EXPECT_TRUE(wait_until([&] { return desktop.pixel(503, 115) == 0x00FF00; }, 10s, 20ms));
  geometry = xcb_get_geometry_reply(desktop.c(),
                                    xcb_get_geometry(desktop.c(), overlay.stats().window), nullptr);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 3200);
  EXPECT_EQ(geometry->height, 1080);
  std::free(geometry);
  peer.close();
  EXPECT_TRUE(overlay.ended());
}

// A close request of the window manager ends the overlay as its client's end does.
TEST_F(OverlayWithPeerTest, TheWindowManagersCloseRequestEndsTheOverlay) {
  auto& desktop = this->desktop();
  auto& overlay = this->overlay();
  xcb_client_message_event_t close{};
  close.response_type = XCB_CLIENT_MESSAGE;
  close.format = 32;
  close.window = overlay.stats().window;
  close.type = desktop.atom("WM_PROTOCOLS");
  close.data.data32[0] = desktop.atom("WM_DELETE_WINDOW");
  xcb_send_event(desktop.c(), 0, close.window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&close));
  desktop.sync();
  EXPECT_TRUE(overlay.ended());
}

}  // namespace
}  // namespace libquorvane::whiteboard::linux

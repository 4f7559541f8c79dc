// ctest-label: integration
#include "src/internal_relay/ui_automation/x11_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using testing::FakeWindowManager;
using testing::TestClient;

class X11WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = test_support::Xvfb::start({.width = 1280, .height = 800});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb).release();
    env_ = new test_support::ScopedEnv(xvfb_->env());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete xvfb_;
  }
  static inline test_support::Xvfb* xvfb_ = nullptr;
  static inline test_support::ScopedEnv* env_ = nullptr;
};

TEST(DisplayForWindowTest, LargestOverlapWinsAndTheLaterOneOnEqualAreas) {
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
  EXPECT_EQ(display_for_window({2000, 100, 400, 300}, two), 1u);
  EXPECT_EQ(display_for_window({1620, 0, 800, 400}, two), 1u);  // 300 × 400 against 500 × 400
  EXPECT_EQ(display_for_window({1820, 0, 200, 100}, two), 1u);  // equal areas
  EXPECT_EQ(display_for_window({-32000, -32000, 100, 100}, two), std::nullopt);
  EXPECT_EQ(display_for_window({0, 0, 0, 100}, two), std::nullopt);
  // Edges that would pass the 32-bit limit saturate instead of wrapping onto a display.
  EXPECT_EQ(display_for_window({2147483600, 0, 1000, 100}, two), std::nullopt);
  EXPECT_EQ(display_for_window({10, 10, 10, 10}, {}), std::nullopt);
}

TEST_F(X11WindowTest, FrameRectangleAddsTheDecorationAndRemovesTheClientSideShadow) {
  TestClient client;
  const xcb_window_t w = client.create_window(100, 100, 800, 600);
  EXPECT_EQ(x11_window_frame_rect(w), (Rect{100, 100, 800, 600}));
  client.set_u32(w, "_NET_FRAME_EXTENTS", {1, 1, 29, 1});
  EXPECT_EQ(x11_window_frame_rect(w), (Rect{99, 71, 802, 630}));
  client.remove(w, "_NET_FRAME_EXTENTS");
  client.set_u32(w, "_GTK_FRAME_EXTENTS", {26, 26, 23, 29});
  EXPECT_EQ(x11_window_frame_rect(w), (Rect{126, 123, 748, 548}));
  // The client's own content starts inside the shadow; the decoration is no part of it.
  client.set_u32(w, "_NET_FRAME_EXTENTS", {1, 1, 29, 1});
  EXPECT_EQ(x11_window_client_origin(w), (Point{126, 123}));
  client.remove(w, "_NET_FRAME_EXTENTS");
  // Not four values: left alone.
  client.set_u32(w, "_GTK_FRAME_EXTENTS", {26, 26, 23});
  EXPECT_EQ(x11_window_frame_rect(w), (Rect{100, 100, 800, 600}));
  EXPECT_EQ(x11_window_client_origin(w), (Point{100, 100}));
  EXPECT_TRUE(x11_window_exists(w));
  client.destroy(w);
  EXPECT_FALSE(x11_window_exists(w));
  EXPECT_EQ(x11_window_frame_rect(w), std::nullopt);
  EXPECT_EQ(x11_window_client_origin(w), std::nullopt);
}

TEST_F(X11WindowTest, NumbersAbove32BitsNameNoWindow) {
  for (const std::uint64_t w : {std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    EXPECT_FALSE(x11_window_exists(w));
    EXPECT_EQ(x11_window_frame_rect(w), std::nullopt);
    EXPECT_EQ(x11_window_title(w), "");
    EXPECT_EQ(x11_activate_window(w), window_gone_text(w));
    EXPECT_TRUE(x11_points_obstructed({{1, 1}}, w));
  }
  EXPECT_EQ(window_gone_text(4294967296),
            "Das Fenster „w4294967296“ besteht nicht mehr. Fragen Sie die Fenster mit "
            "win_list_processes neu ab.");
}

TEST_F(X11WindowTest, PropertiesTitlesAndTheOwningProcess) {
  TestClient client;
  const xcb_window_t w = client.create_window(10, 10, 50, 50);
  // Latin-1 in WM_NAME with an empty _NET_WM_NAME: each invalid byte one U+FFFD.
  client.set_bytes(w, "_NET_WM_NAME", "", "UTF8_STRING");
  client.set_bytes(w, "WM_NAME",
                   "Gr\xf6\xdf"
                   "e");
  EXPECT_EQ(x11_window_title(w),
            "Gr\xEF\xBF\xBD\xEF\xBF\xBD"
            "e");
  client.set_bytes(w, "_NET_WM_NAME", "Größe", "UTF8_STRING");
  EXPECT_EQ(x11_window_title(w), "Größe");

  X11Session x;
  ASSERT_TRUE(x);
  // A format-8 value is no list of numbers; the type of a 32-bit one does not matter.
  EXPECT_TRUE(x->property_u32_list(w, "WM_NAME").empty());
  client.set_u32(w, "_NET_WM_PID", {4242}, "STRING");
  EXPECT_EQ(x->property_u32_list(w, "_NET_WM_PID"), std::vector<std::uint32_t>{4242});
  EXPECT_EQ(x->window_pid(w), 4242u);
  // Without _NET_WM_PID the X server names the client's process.
  client.remove(w, "_NET_WM_PID");
  EXPECT_EQ(x->pid_via_xres(w), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(x->window_pid(w), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(x->property_bytes(w, "_NO_SUCH_PROPERTY").empty());
  client.set_u32(w, "_EMPTY", {});
  EXPECT_TRUE(x->property_u32_list(w, "_EMPTY").empty());
  // A value longer than 4096 units is read cut to that length.
  client.set_u32(w, "_LONG", std::vector<std::uint32_t>(5000, 7));
  EXPECT_EQ(x->property_u32_list(w, "_LONG").size(), 4096u);
  // The atom cache: one number per name.
  EXPECT_EQ(x->intern_atom("_LONG"), client.atom("_LONG"));
  EXPECT_EQ(x->intern_atom("_LONG"), client.atom("_LONG"));
}

TEST_F(X11WindowTest, ActivationSucceedsWhenTheManagerMakesItActiveAndIsRefusedAfterTwentyPolls) {
  TestClient client;
  const xcb_window_t w = client.create_window(10, 10, 50, 50);
  client.set_bytes(w, "_NET_WM_NAME", "Editor", "UTF8_STRING");
  {
    FakeWindowManager wm(true);
    wm.set_active(0);
    EXPECT_EQ(x11_activate_window(w), std::nullopt);
    EXPECT_EQ(x11_active_window(), w);
    const auto messages = wm.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, "_NET_ACTIVE_WINDOW");
    EXPECT_EQ(messages[0].window, w);
    EXPECT_EQ(std::vector<std::uint32_t>(messages[0].data, messages[0].data + 5),
              (std::vector<std::uint32_t>{2, 0, 0, 0, 0}));
  }
  FakeWindowManager wm(false);
  wm.set_active(0);
  std::vector<std::chrono::milliseconds> sleeps;
  EXPECT_EQ(x11_activate_window(w, [&](auto ms) { sleeps.push_back(ms); }),
            "Das Fenster „Editor“ ließ sich nicht in den Vordergrund holen.");
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(25)));
}

TEST_F(X11WindowTest, TheLockIsNotHeldAcrossTheActivationPolls) {
  // Another thread's X11 work goes on while an activation waits for the window manager.
  TestClient client;
  const xcb_window_t w = client.create_window(10, 10, 50, 50);
  FakeWindowManager wm(false);
  wm.set_active(0);
  int reads_between_polls = 0;
  x11_activate_window(w, [&](auto) {
    X11Session x;  // would deadlock if the activation held the lock across its sleeps
    reads_between_polls += x ? 1 : 0;
  });
  EXPECT_EQ(reads_between_polls, 20);
}

TEST_F(X11WindowTest, ObstructionBelongsToTheWindowOrItsProgramAndSkipsHiddenWindows) {
  TestClient client;
  const xcb_window_t target = client.create_window(0, 0, 400, 300);
  const xcb_window_t cover = client.create_window(100, 100, 100, 100);
  client.set_u32(target, "_NET_WM_PID", {1111});
  client.set_u32(cover, "_NET_WM_PID", {2222});
  FakeWindowManager wm(false);
  wm.set_stacking({target, cover});
  EXPECT_FALSE(x11_points_obstructed({{10, 10}, {399, 299}}, target));
  EXPECT_TRUE(x11_points_obstructed({{10, 10}, {150, 150}}, target));
  EXPECT_TRUE(x11_points_obstructed({{400, 10}}, target));  // no listed window there
  // A dialog of the same program.
  client.set_u32(cover, "_NET_WM_PID", {1111});
  EXPECT_FALSE(x11_points_obstructed({{150, 150}}, target));
  // A minimised window's stale rectangle.
  client.set_u32(cover, "_NET_WM_PID", {2222});
  client.set_atoms(cover, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
  EXPECT_FALSE(x11_points_obstructed({{150, 150}}, target));
  // No stacking list: nothing can be shown to belong to the window.
  client.remove(client.root(), "_NET_CLIENT_LIST_STACKING");
  EXPECT_TRUE(x11_points_obstructed({{10, 10}}, target));
}

TEST_F(X11WindowTest, FailedRequestsLeaveNothingQueuedOnTheConnection) {
  // A long-lived connection asked about gone windows must not gather their errors.
  TestClient client;
  const xcb_window_t w = client.create_window(1, 1, 10, 10);
  client.destroy(w);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(x11_window_exists(w));
    EXPECT_EQ(x11_window_title(w), "");
  }
  X11Session x;
  int queued = 0;
  while (auto* event = xcb_poll_for_event(x->raw())) {
    std::free(event);
    ++queued;
  }
  EXPECT_EQ(queued, 0);
}

TEST_F(X11WindowTest, ThreadsShareTheOneConnectionWithoutMixingReplies) {
  // The worker and several helper threads read at once; each reply must be its own request's.
  TestClient client;
  std::vector<xcb_window_t> windows;
  for (int i = 0; i < 4; ++i) {
    windows.push_back(client.create_window(static_cast<std::int16_t>(10 * i), 5,
                                           static_cast<std::uint16_t>(100 + i), 50));
    client.set_bytes(windows.back(), "_NET_WM_NAME", "Fenster " + std::to_string(i), "UTF8_STRING");
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 1000; ++n) {
        const int i = (t + n) % 4;
        const auto rect = x11_window_frame_rect(windows[i]);
        if (!rect || rect->width != 100 + i || rect->x != 10 * i) ++wrong;
        if (x11_window_title(windows[i]) != "Fenster " + std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// Its own servers, so that the one the connection was made to can go away.
TEST(X11ConnectionTest, AConnectionWhoseServerWentIsReplacedAtTheNextOperation) {
  auto first = test_support::Xvfb::start({.width = 640, .height = 480});
  ASSERT_TRUE(first) << first.error().message();
  auto second = test_support::Xvfb::start({.width = 800, .height = 600});
  ASSERT_TRUE(second) << second.error().message();
  {
    test_support::ScopedEnv env((*first)->env());
    X11Session x;
    ASSERT_TRUE(x);
  }
  test_support::ScopedEnv env((*second)->env());
  (*first)->stop();
  TestClient client;
  const xcb_window_t w = client.create_window(1, 2, 30, 40);
  EXPECT_EQ(x11_window_frame_rect(w), (Rect{1, 2, 30, 40}));
  (*second)->stop();
  EXPECT_FALSE(x11_window_exists(w));
  EXPECT_FALSE(X11Session());
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

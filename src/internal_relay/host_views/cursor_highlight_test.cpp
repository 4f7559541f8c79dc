// ctest-label: integration
#include "src/internal_relay/host_views/cursor_highlight.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <thread>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_desktop.h"
#include "tests/support/x_desktop_fixture.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;
using test_support::Desktop;
using test_support::kDesktop;
using test_support::wait_until;

TEST(HighlightDiameterTest, OneAndAHalfCursorSizesAtLeastThirtyTwo) {
  struct Case {
    std::optional<std::string> size;
    int d;
  };
  for (const Case& c : {Case{"24", 36}, Case{"16", 32}, Case{"48", 72}, Case{"abc", 36},
                        Case{"0", 36}, Case{"-5", 36}, Case{"24px", 36}, Case{"", 36},
                        Case{std::nullopt, 36}, Case{"99999999999", 36}}) {
    EXPECT_EQ(highlight_diameter(c.size), c.d) << c.size.value_or("(none)");
  }
  EXPECT_EQ(highlight_colour(true), 0x6E6E5C00u);
  EXPECT_EQ(highlight_colour(false), 0xFFFFD600u);
}

struct Recorded {
  std::vector<bool> stored;
  CursorHighlight::Hooks hooks(bool x11) {
    return {[x11] { return x11; }, [this](bool on) { stored.push_back(on); }};
  }
};

TEST(CursorHighlightTest, OnWaylandTheX11MessageIsLoggedAndNothingRuns) {
  Recorded recorded;
  CursorHighlight highlight(recorded.hooks(false));
  vqz_common::log::LogCapture::get().clear();
  highlight.start(true);
  ASSERT_TRUE(wait_until([&] { return !highlight.running(); }, 10s, 10ms));
  EXPECT_FALSE(highlight.enabled());
  EXPECT_NE(
      vqz_common::log::LogCapture::get().text().find(
          "Failed to highlight the mouse position: The mouse highlight needs an X11 session."),
      std::string::npos);
  EXPECT_EQ(recorded.stored, std::vector<bool>{true});  // the option keeps its value
}

// Out of threads (the account at its process limit; root is exempt, so another account's),
// a start logs why and leaves the highlight off, not running, and free to start again.
TEST(CursorHighlightTest, NoThreadForThePassSwitchesOff) {
  const auto start_without_threads = [] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(2);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(2);
    vqz_common::log::LogCapture::get().clear();
    {
      CursorHighlight highlight({[] { return true; }, [](bool) {}});
      highlight.start(true);
      if (highlight.enabled() || highlight.running() || highlight.threads_started() != 0)
        std::_Exit(1);
    }  // nothing runs: the destructor does not wait
    std::fprintf(stderr, "%s\n", vqz_common::log::LogCapture::get().text().c_str());
    std::_Exit(3);
  };
  EXPECT_EXIT(start_without_threads(), ::testing::ExitedWithCode(3),
              "Failed to highlight the mouse position: no thread");
}

// A pass that cannot start, or whose display goes away, logs why, switches the highlight off and
// leaves no thread.
TEST(CursorHighlightTest, AFailedOrLostDisplayEndsThePassAndSwitchesOff) {
  const auto expect_failure = [](CursorHighlight& highlight, const std::string& message) {
    ASSERT_TRUE(wait_until([&] { return !highlight.running(); }, 10s, 10ms));
    EXPECT_FALSE(highlight.enabled());
    EXPECT_NE(vqz_common::log::LogCapture::get().text().find(
                  "Failed to highlight the mouse position: " + message),
              std::string::npos)
        << vqz_common::log::LogCapture::get().text();
  };
  Recorded recorded;
  {
    SCOPED_TRACE("no display");
    test_support::ScopedEnv env({{"DISPLAY", ":9999"}}, {});
    CursorHighlight highlight(recorded.hooks(true));
    vqz_common::log::LogCapture::get().clear();
    highlight.start(true);
    expect_failure(highlight, "XOpenDisplay failed.");
  }
  {
    SCOPED_TRACE("no 32-bit visual");
    auto xvfb = test_support::Xvfb::start({.disabled_extensions = {"Composite"}});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    test_support::ScopedEnv env((*xvfb)->env());
    CursorHighlight highlight(recorded.hooks(true));
    vqz_common::log::LogCapture::get().clear();
    highlight.start(true);
    expect_failure(highlight, "The X server offers no 32-bit visual.");
  }
  {
    SCOPED_TRACE("display gone");
    auto xvfb = test_support::Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    test_support::ScopedEnv env((*xvfb)->env());
    CursorHighlight highlight(recorded.hooks(true));
    vqz_common::log::LogCapture::get().clear();
    highlight.start(true);
    ASSERT_TRUE(wait_until([&] { return highlight.window() != 0; }, 10s, 10ms));
    xvfb->reset();
    expect_failure(highlight, "The X connection was lost.");
  }
}

// The cursor size of the environment left unset: the disc has its default size.
class CursorHighlightOnXvfbTest : public test_support::XDesktopTest {
 protected:
  CursorHighlightOnXvfbTest() : XDesktopTest({"XCURSOR_SIZE"}) {}
};

TEST_P(CursorHighlightOnXvfbTest, TheDiscFollowsThePointerInItsColourAndClicksPassThrough) {
  const bool composited = this->composited();
  Desktop& desktop = this->desktop();
  Recorded recorded;
  CursorHighlight highlight(recorded.hooks(true));
  ASSERT_TRUE(base::run_process({"xdotool", "mousemove", "200", "300"}));
  highlight.start(true);
  ASSERT_TRUE(wait_until([&] { return highlight.window() != 0; }, 10s, 10ms));
  auto* geometry = xcb_get_geometry_reply(
      desktop.c(), xcb_get_geometry(desktop.c(), highlight.window()), nullptr);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 36);
  EXPECT_EQ(geometry->depth, 32);
  std::free(geometry);

  // Opaque yellow without a compositor; #FFD600 at 110/255 over the desktop with one.
  const std::uint32_t expected =
      composited
          ? ((110 + 0x33 * 145 / 255) << 16) | ((0x5C + 0x66 * 145 / 255) << 8) | (0x99 * 145 / 255)
          : 0xFFD600u;
  auto near = [](std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) >
          3)
        return false;
    return true;
  };
  EXPECT_TRUE(wait_until([&] { return near(desktop.pixel(200, 300), expected); }, 10s, 10ms))
      << std::hex << desktop.pixel(200, 300);
  EXPECT_EQ(desktop.pixel(200 - 17, 300 - 17), kDesktop);  // the corner is shaped away
  ASSERT_TRUE(base::run_process({"xdotool", "mousemove", "500", "400"}));
  EXPECT_TRUE(wait_until([&] { return near(desktop.pixel(500, 400), expected); }, 10s, 10ms));
  EXPECT_TRUE(wait_until([&] { return desktop.pixel(200, 300) == kDesktop; }, 10s, 10ms));

  auto* input = xcb_shape_get_rectangles_reply(
      desktop.c(), xcb_shape_get_rectangles(desktop.c(), highlight.window(), XCB_SHAPE_SK_INPUT),
      nullptr);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->rectangles_len, 0u);
  std::free(input);
  desktop.pressed();
  ASSERT_TRUE(base::run_process({"xdotool", "click", "1"}));
  EXPECT_TRUE(wait_until([&] { return desktop.pressed(); }, 10s, 10ms));

  // On, off, on: one thread carries on.
  highlight.start(false);
  highlight.start(true);
  highlight.start(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(highlight.threads_started(), 1);
  EXPECT_TRUE(highlight.running());
  highlight.start(false);
  EXPECT_TRUE(wait_until([&] { return !highlight.running(); }, 10s, 10ms));
  EXPECT_TRUE(wait_until([&] { return desktop.pixel(500, 400) == kDesktop; }, 10s, 10ms));
  EXPECT_EQ(recorded.stored, (std::vector<bool>{true, false, true, true, false}));
}

INSTANTIATE_TEST_SUITE_P(Compositor, CursorHighlightOnXvfbTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "xcompmgr" : "none"; });

}  // namespace
}  // namespace libquorvane::internal_relay

#include "libs/pixora/src/wayland/display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"

namespace pixora::wayland {
namespace {

using vqz_common::log::LogCapture;

WaylandDisplayInfo output(std::string name, int x, int y, int w, int h,
                          std::optional<std::pair<int, int>> logical = std::nullopt,
                          int transform = 0) {
  return {std::move(name), x, y, w, h, logical, 60000, transform};
}

TEST(WaylandDisplayTest, PrimaryNameFromTools) {
  EXPECT_EQ(primary_from_xrandr("Screen 0: minimum 16 x 16\r\n"
                                "XWAYLAND0 connected primary 1920x1080+0+0 (normal) 0mm x 0mm\r\n"),
            "XWAYLAND0");
  EXPECT_EQ(primary_from_xrandr("XWAYLAND0 connected 1920x1080+0+0\n"), std::nullopt);

  const std::string kscreen =
      "\x1b[01;32mOutput: \x1b[0;0m1 \x1b[01;33meDP-1\x1b[0;0m enabled connected "
      "\x1b[01;34mpriority 1\x1b[0;0m Panel\n"
      "Output: 2 HDMI-A-1 enabled connected priority 2 HDMI\n";
  EXPECT_EQ(primary_from_kscreen_doctor(kscreen), "eDP-1");
  EXPECT_EQ(primary_from_kscreen_doctor("Output: 1 eDP-1 priority 2\nOutput: 2 HDMI-A-1 priority "
                                        "1\n"),
            "HDMI-A-1");
  EXPECT_EQ(primary_from_kscreen_doctor("Output: 1 eDP-1 enabled\n"), std::nullopt);

  const std::string mutter =
      "(uint32 1, [(('DP-1', 'DEL', 'U2720Q', '1'), [('3840x2160@60', 3840, 2160, 60.0, 1.0, "
      "[1.0, 2.0], {})], {})], [(0, 0, 1.0, uint32 0, false, [('DP-1', 'DEL', 'U2720Q', '1')], "
      "{}), (3840, 0, 1.0, uint32 0, true, [('DP-2', 'DEL', 'P2419H', '2')], {})], {})";
  EXPECT_EQ(primary_from_mutter_state(mutter), "DP-2");
  EXPECT_EQ(primary_from_mutter_state("(0, 0, 1.0, uint32 0, false, [('DP-1', 'x')], {})"),
            std::nullopt);
}

TEST(WaylandDisplayTest, PrimaryIndexFallsBackToTheOrigin) {
  const std::vector<WaylandDisplayInfo> displays = {output("HDMI-1", 1920, 0, 1920, 1080),
                                                    output("DP-1", 0, 0, 1920, 1080)};
  EXPECT_EQ(primary_index(displays, "HDMI-1"), 0u);
  EXPECT_EQ(primary_index(displays, "XWAYLAND0"), 1u);
  EXPECT_EQ(primary_index(displays, std::nullopt), 1u);
  EXPECT_EQ(primary_index({output("A", 5, 5, 10, 10), output("B", 20, 0, 10, 10)}, std::nullopt),
            0u);
  EXPECT_EQ(primary_index({}, "A"), 0u);
}

TEST(WaylandDisplayTest, RectanglesAndDesktop) {
  // One rotated output: the physical size turned, the logical size unused.
  const std::vector<WaylandDisplayInfo> rotated = {
      output("DP-1", 0, 0, 3840, 2160, std::pair{1920, 1080}, 90)};
  EXPECT_EQ(wayland_display_rects(rotated),
            (std::vector<DisplayRect>{{"DP-1", 0, 0, 2160, 3840, 90}}));
  EXPECT_EQ(wayland_desktop_rect(rotated), (DesktopRect{0, 2160, 0, 3840}));

  // Several outputs: the logical sizes.
  const std::vector<WaylandDisplayInfo> pair = {
      output("DP-1", 0, 0, 2560, 1440, std::pair{1280, 720}),
      output("HDMI-1", 1280, 0, 1920, 1080, std::pair{1920, 1080})};
  EXPECT_EQ(wayland_desktop_rect(pair), (DesktopRect{0, 3200, 0, 1080}));
  EXPECT_EQ(wayland_display_rects(pair)[0], (DisplayRect{"DP-1", 0, 0, 1280, 720, 0}));

  // Without logical sizes: the physical ones (turned when rotated), warned about once.
  LogCapture::get().clear();
  const std::vector<WaylandDisplayInfo> no_logical = {output("A", -100, -50, 1000, 500),
                                                      output("B", 900, 0, 800, 600, {}, 270)};
  EXPECT_EQ(wayland_desktop_rect(no_logical), (DesktopRect{-100, 1500, -50, 800}));
  EXPECT_EQ(wayland_desktop_rect(no_logical), (DesktopRect{-100, 1500, -50, 800}));
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "is missing logical_size"), 1u);

  EXPECT_EQ(wayland_desktop_rect({}), std::nullopt);
}

TEST(WaylandDisplayTest, DesktopEdgesBeyondTheNumberRangeStopAtItsEnds) {
  constexpr int kMax = std::numeric_limits<std::int32_t>::max();
  constexpr int kMin = std::numeric_limits<std::int32_t>::min();
  // An output the compositor places near the end of its coordinate space: the far edges end at
  // the largest value instead of wrapping round to the smallest.
  EXPECT_EQ(wayland_desktop_rect({output("A", kMax - 100, kMax - 10, 1920, 1080)}),
            (DesktopRect{kMax - 100, kMax, kMax - 10, kMax}));
  EXPECT_EQ(wayland_desktop_rect({output("A", 0, 0, 1920, 1080, std::pair{1920, 1080}),
                                  output("B", kMax - 5, 0, 1920, 1080, std::pair{1920, 1080})}),
            (DesktopRect{0, kMax, 0, 1080}));
  // A negative size reported at the other end stops at the smallest value.
  EXPECT_EQ(wayland_desktop_rect({output("A", kMin + 5, kMin + 5, 10, 10, std::pair{-20, -20}),
                                  output("B", 0, 0, 10, 10, std::pair{10, 10})}),
            (DesktopRect{kMin + 5, 10, kMin + 5, 10}));
}

// Tools and outputs played by the test; records what ran.
struct FakeSources {
  std::atomic<int> output_calls{0};
  bool fail = false;
  std::vector<std::vector<std::string>> ran;
  std::mutex mutex;
  std::map<std::string, std::string> answers;  // program -> standard output

  DisplaySources sources() {
    return {[this]() -> base::Result<std::vector<WaylandDisplayInfo>> {
              ++output_calls;
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              if (fail) return base::make_error("no compositor");
              return std::vector<WaylandDisplayInfo>{output("DP-1", 0, 0, 1920, 1080),
                                                     output("eDP-1", 1920, 0, 1280, 720)};
            },
            [this](const std::vector<std::string>& argv,
                   std::string_view) -> std::optional<std::string> {
              std::lock_guard lock(mutex);
              ran.push_back(argv);
              auto it = answers.find(argv[0]);
              if (it == answers.end()) return std::nullopt;
              return it->second;
            }};
  }
};

TEST(WaylandDisplayTest, CacheAsksOnceAndNotAfterFailure) {
  FakeSources fake;
  fake.fail = true;
  WaylandDisplayCache cache(fake.sources());
  LogCapture::get().clear();
  EXPECT_TRUE(cache.get()->displays.empty());
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().take(), "Failed to get wayland displays: no compositor"),
      1u);
  fake.fail = false;
  fake.answers["pgrep"] = "1234\n";
  fake.answers["kscreen-doctor"] = "Output: 1 DP-1 priority 2\nOutput: 2 eDP-1 priority 1\n";

  // Concurrent callers wait for one computation and share its result.
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const WaylandDisplays>> results(8);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { results[t] = cache.get(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(fake.output_calls, 2);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0]->displays.size(), 2u);
  EXPECT_EQ(results[0]->primary, 1u);
  // xrandr gave nothing, so pgrep and kscreen-doctor ran; gdbus was not needed.
  ASSERT_EQ(fake.ran.size(), 3u);
  EXPECT_EQ(fake.ran[0], (std::vector<std::string>{"xrandr"}));
  EXPECT_EQ(fake.ran[1], (std::vector<std::string>{"pgrep", "-f", "kded[0-9]+"}));
  EXPECT_EQ(fake.ran[2], (std::vector<std::string>{"kscreen-doctor", "-o"}));

  cache.clear();
  EXPECT_NE(cache.get(), results[0]);
  EXPECT_EQ(fake.output_calls, 3);
  // A result handed out stays valid after the clear.
  EXPECT_EQ(results[0]->displays[0].name, "DP-1");
}

TEST(WaylandDisplayTest, HelperCommandsAreBoundedAndNeedStatusZero) {
  LogCapture::get().clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_command_with_timeout({"sleep", "5"}, "sleep 5"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(run_command_with_timeout({"sh", "-c", "echo out; exit 3"}, "exit 3"), std::nullopt);
  EXPECT_EQ(run_command_with_timeout({"echo", "a b;$(id)"}, "echo"), "a b;$(id)\n");
  EXPECT_EQ(run_command_with_timeout({"/nonexistent/tool"}, "missing"), std::nullopt);
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "sleep 5 command timed out after 1s"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "exit 3 command failed with status: exit status: 3"), 1u);
}

}  // namespace
}  // namespace pixora::wayland

// ctest-label: integration
#include "src/platform/linux/xrandr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/process.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xorg_dummy.h"
#include "tests/support/xvfb.h"

namespace libquorvane::platform::linux {
namespace {

using R = XrandrResolution;
using base::platform::linux::LoginSessions;
using base::platform::linux::system_command_runner;

constexpr std::string_view kQuery =
    "Screen 0: minimum 320 x 200, current 3200 x 1080, maximum 3840 x 1080\n"
    "DUMMY0 connected primary 1920x1080+0+0 (normal left inverted right) 0mm x 0mm\n"
    "   1920x1080     60.00*+\n"
    "   1280x720      59.86  \n"
    "   1280x720      50.00  \n"
    "   1024x768i     60.00  \n"
    "DUMMY1 connected 1280x720+1920+0 0mm x 0mm\n"
    "   1920x1080_60.00  59.96  \n"
    "   1280x720      59.86 *\n"
    "DUMMY10 disconnected\n"
    "   640x480 60.00\n"
    "DUMMY2 connected (normal left inverted right x axis y axis)\n"
    "   800x600 60.00\n"
    "DUMMY3 connected 99999999999x1+0+0\n"
    "   99999999999x1 60.00\n"
    "   640x480 60.00\n";

TEST(XrandrTest, ModesOfConnectedOutputsWithACurrentMode) {
  struct Case {
    std::string_view output;
    std::vector<R> modes;
    std::optional<R> current;
  };
  const Case cases[] = {
      // one entry per size, whatever the rates; the interlaced mode's name ends the block
      {"DUMMY0", {{1920, 1080}, {1280, 720}}, R{1920, 1080}},
      // the block ends at a mode name with a suffix
      {"DUMMY1", {}, R{1280, 720}},
      {"DUMMY10", {}, std::nullopt},           // disconnected; not DUMMY1's either
      {"DUMMY2", {}, std::nullopt},            // connected without a current mode
      {"DUMMY3", {{640, 480}}, std::nullopt},  // a size past 32 bits is skipped
      {"DUMMY", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"Screen", {}, std::nullopt},
      // the name is matched as written: "." and "\d" are no patterns here
      {"DUMMY.", {}, std::nullopt},
      {R"(DUMMY\d)", {}, std::nullopt},
      {"(", {}, std::nullopt},
      {"\xff", {}, std::nullopt},  // not UTF-8: the pattern does not compile
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_xrandr_resolutions(kQuery, c.output), c.modes);
    EXPECT_EQ(parse_xrandr_current(kQuery, c.output), c.current);
  }
  // The blanks xrandr pads with do not matter: the text is squeezed like the shell's tr does.
  EXPECT_EQ(parse_xrandr_resolutions("A connected  1x2+0+0  x\n     3x4      5.00  \n", "A"),
            (std::vector<R>{{3, 4}}));
  EXPECT_TRUE(parse_xrandr_resolutions("DUMMY0 connected 1x1+0+0\n   1920x", "DUMMY0").empty());
}

// Stand-in xrandr programs on PATH answer the shell's query; the change's xrandr is recorded.
class XrandrStubTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes.install_path(); }
  base::Result<void> change(std::string_view output, std::uint64_t w, std::uint64_t h) {
    return change_resolution_directly(output, w, h, shell, [this](const auto& argv) {
      started.push_back(argv);
      return base::Result<void>{};
    });
  }
  test_support::FakeCommands fakes;
  LoginSessions shell{system_command_runner()};
  std::vector<std::vector<std::string>> started;
};

TEST_F(XrandrStubTest, ChangeStartsXrandrOnlyForAnotherModeOfAConnectedOutput) {
  fakes.add("xrandr", test_support::FakeBehaviour::answers(std::string(kQuery)));
  EXPECT_EQ(get_xrandr_resolutions("DUMMY0", shell), (std::vector<R>{{1920, 1080}, {1280, 720}}));
  EXPECT_EQ(fakes.calls("xrandr"), (std::vector<std::vector<std::string>>{{"--query"}}));

  ASSERT_TRUE(change("DUMMY0", 1920, 1080));  // already there
  EXPECT_TRUE(started.empty());
  ASSERT_TRUE(change("DUMMY0", 1280, 720));
  ASSERT_TRUE(change("DUMMY1", 0x1'0000'0500, 720));  // not the current mode once widened
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                         {"xrandr", "--output", "DUMMY0", "--mode", "1280x720"},
                         {"xrandr", "--output", "DUMMY1", "--mode", "4294968576x720"}}));
  started.clear();
  for (std::string_view output : {"DUMMY2", "DUMMY10", "DUMMY3", "NOPE; touch /tmp/x", "("}) {
    SCOPED_TRACE(output);
    auto refused = change(output, 640, 480);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Failed to find current resolution for " + std::string(output));
  }
  auto invalid = change("\xff", 640, 480);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), base::ErrorKind::kInvalidData);
  EXPECT_TRUE(started.empty());
}

// A quarter-turned output: its header shows the turned size (what the capture and the recorded
// original resolution have), its mode lines the panel's own. A size asked in either form names
// the mode that exists; a half turn swaps nothing.
TEST_F(XrandrStubTest, AQuarterTurnedOutputIsSwitchedToTheModeItHas) {
  fakes.add("xrandr", test_support::FakeBehaviour::answers(
                          "Screen 0: minimum 320 x 200, current 3080 x 1920, maximum 8192 x 8192\n"
                          "LEFT connected primary 720x1280+0+0 left (normal left inverted right x "
                          "axis y axis) 0mm x 0mm\n"
                          "   1920x1080 60.00 +\n"
                          "   1280x720 60.00*\n"
                          "RIGHT connected 1080x1920+720+0 right X axis (normal left inverted "
                          "right x axis y axis) 0mm x 0mm\n"
                          "   1920x1080 60.00*+\n"
                          "   1280x720 60.00\n"
                          "FLIP connected 1920x1080+1800+0 inverted (normal left inverted right x "
                          "axis y axis) 0mm x 0mm\n"
                          "   1920x1080 60.00*+\n"
                          "   1280x720 60.00\n"));
  ASSERT_TRUE(change("LEFT", 720, 1280));  // already there, turned
  ASSERT_TRUE(change("LEFT", 1280, 720));  // already there, as the mode
  ASSERT_TRUE(change("RIGHT", 1080, 1920));
  EXPECT_TRUE(started.empty());
  ASSERT_TRUE(change("LEFT", 1080, 1920));  // the original size the display had, turned
  ASSERT_TRUE(change("LEFT", 1920, 1080));  // a mode from the list
  ASSERT_TRUE(change("RIGHT", 720, 1280));
  ASSERT_TRUE(change("FLIP", 1280, 720));
  ASSERT_TRUE(change("LEFT", 800, 600));  // no mode either way: asked as given
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                         {"xrandr", "--output", "LEFT", "--mode", "1920x1080"},
                         {"xrandr", "--output", "LEFT", "--mode", "1920x1080"},
                         {"xrandr", "--output", "RIGHT", "--mode", "1280x720"},
                         {"xrandr", "--output", "FLIP", "--mode", "1280x720"},
                         {"xrandr", "--output", "LEFT", "--mode", "800x600"}}));
}

TEST_F(XrandrStubTest, AFailingOrSilentXrandrListsNothing) {
  for (const auto& behaviour : {test_support::FakeBehaviour::answers("", 1, "Can't open display\n"),
                                test_support::FakeBehaviour::answers("\xff\xfe garbage\n")}) {
    fakes.add("xrandr", behaviour);
    EXPECT_TRUE(get_xrandr_resolutions("DUMMY0", shell).empty());
    EXPECT_FALSE(change("DUMMY0", 640, 480));
  }
  EXPECT_TRUE(started.empty());
  // A current mode without mode lines lists nothing, yet a change is still tried.
  fakes.add("xrandr", test_support::FakeBehaviour::answers("DUMMY0 connected 1920x1080+0+0\n"));
  EXPECT_TRUE(get_xrandr_resolutions("DUMMY0", shell).empty());
  EXPECT_TRUE(change("DUMMY0", 640, 480));
  EXPECT_EQ(started.size(), 1u);
}

std::optional<R> current_mode(std::string_view output) {
  auto out = base::run_process({"xrandr", "--query"});
  return out ? parse_xrandr_current(out->out, output) : std::nullopt;
}

// The change does not wait for xrandr: the mode is there once xrandr has run.
bool wait_for_mode(std::string_view output, R mode) {
  for (int i = 0; i < 600; ++i) {
    if (current_mode(output) == mode) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(XrandrServerTest, ListsTheOneModeOfXvfb) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env());
  const auto current = current_mode("screen");
  ASSERT_TRUE(current);
  EXPECT_EQ(get_xrandr_resolutions("screen"), std::vector<R>{*current});
  EXPECT_TRUE(change_resolution_directly("screen", static_cast<std::uint64_t>(current->width),
                                         static_cast<std::uint64_t>(current->height)));
}

TEST(XrandrServerTest, ChangesAModeOnXorgDummy) {
  auto xorg = test_support::XorgDummy::start();
  ASSERT_TRUE(xorg) << xorg.error().message();
  test_support::ScopedEnv env((*xorg)->env());
  auto modes = get_xrandr_resolutions("DUMMY0");
  EXPECT_NE(std::find(modes.begin(), modes.end(), R{1920, 1080}), modes.end());
  EXPECT_NE(std::find(modes.begin(), modes.end(), R{1280, 720}), modes.end());

  EXPECT_EQ(current_mode("DUMMY0"), (R{1920, 1080}));
  ASSERT_TRUE(change_resolution_directly("DUMMY0", 1280, 720));
  EXPECT_TRUE(wait_for_mode("DUMMY0", {1280, 720}));
  ASSERT_TRUE(change_resolution_directly("DUMMY0", 1280, 720));  // already there
  // xrandr refuses a mode the output lacks; the change only started it.
  EXPECT_TRUE(change_resolution_directly("DUMMY0", 1234, 567));
  auto no_output = change_resolution_directly("NOPE", 1280, 720);
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error().message(), "Failed to find current resolution for NOPE");
  ASSERT_TRUE(change_resolution_directly("DUMMY0", 1920, 1080));
  EXPECT_TRUE(wait_for_mode("DUMMY0", {1920, 1080}));
}

// A peer's change and the restore at its close, back to back: the restore must read the mode
// the change set, not the one before it, or the display stays changed.
TEST(XrandrServerTest, AChangeRightAfterAnotherEndsAtTheLaterMode) {
  auto xorg = test_support::XorgDummy::start();
  ASSERT_TRUE(xorg) << xorg.error().message();
  test_support::ScopedEnv env((*xorg)->env());
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(change_resolution_directly("DUMMY0", 1280, 720));
    ASSERT_TRUE(change_resolution_directly("DUMMY0", 1920, 1080));
    ASSERT_TRUE(wait_for_mode("DUMMY0", {1920, 1080}));
    // Settled: no later switch may still move it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(current_mode("DUMMY0"), (R{1920, 1080})) << "round " << round;
  }
}

}  // namespace
}  // namespace libquorvane::platform::linux

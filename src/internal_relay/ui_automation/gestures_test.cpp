// ctest-label: integration
#include "src/internal_relay/ui_automation/gestures.h"

#include <gtest/gtest.h>

#include <memory>

#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using testing::FakeWindowManager;
using testing::TestClient;

// A drag with the default button 1, by default from (10, 10) to (110, 60), so x and y cover
// different distances.
GestureRequest drag(std::uint64_t duration, std::int32_t x = 10, std::int32_t y = 10,
                    std::int32_t ex = 110, std::int32_t ey = 60) {
  GestureRequest s;
  s.kind = GestureKind::kDrag;
  s.x = x;
  s.y = y;
  s.end = std::pair{ex, ey};
  s.duration_ms = duration;
  return s;
}

TEST(GesturePlanTest, DragsMoveInEvenStepsAndLandOnTheEnd) {
  struct Case {
    std::uint64_t duration;
    std::size_t moves;
    // Each row is the duration, the number of moves and the delay of each: 19 ms is too short for
    // a 20 ms slice and still gets one move of 19 ms.
    std::uint64_t each;
  } const cases[] = {{100, 5, 20}, {130, 6, 21}, {5000, 250, 20}, {0, 1, 0}, {19, 1, 19}};
  for (const auto& c : cases) {
    const auto steps = plan_gesture(drag(c.duration));
    // The three further steps are the opening move, the press and the release.
    ASSERT_EQ(steps.size(), c.moves + 3) << c.duration;
    EXPECT_EQ(steps[0], (GestureStep{0, kMaskMove, 10, 10}));
    EXPECT_EQ(steps[1], (GestureStep{30, mask_down(1), 10, 10}));
    for (std::size_t i = 2; i < 2 + c.moves; ++i) {
      EXPECT_EQ(steps[i].delay_ms, c.each) << c.duration;
      EXPECT_EQ(steps[i].mask, kMaskMove);
    }
    // The moves start at index 2, so the last one is at 1 + moves; it must already be on the end
    // before the button is released there.
    EXPECT_EQ(steps[1 + c.moves], (GestureStep{c.each, kMaskMove, 110, 60})) << c.duration;
    EXPECT_EQ(steps.back(), (GestureStep{20, mask_up(1), 110, 60}));
  }
  // Towards smaller numbers the quotient truncates toward zero.
  const auto back = plan_gesture(drag(50, 10, 10, 0, 0));
  // 50 ms makes two moves of 25 ms, halfway at 10 - 10 / 2 = 5.
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[2], (GestureStep{25, kMaskMove, 5, 5}));
  EXPECT_EQ(back[3], (GestureStep{25, kMaskMove, 0, 0}));
  const auto odd = plan_gesture(drag(60, 0, 0, -7, 7));  // n = 3
  // A third of -7 and of 7 gives -2 and 2; rounding down would give -3 and 2, and drags in
  // opposite directions would differ.
  EXPECT_EQ(odd[2], (GestureStep{20, kMaskMove, -2, 2}));
  // Extreme ends do not overflow.
  const auto wide = plan_gesture(drag(40, -2147483647 - 1, 0, 2147483647, 0));
  // The distance is 4294967295, half of it truncates to 2147483647, and added to -2147483648 that
  // is -1.
  EXPECT_EQ(wide[2].x, -1);
  EXPECT_EQ(wide[3].x, 2147483647);
}

TEST(GesturePlanTest, ClicksScrollsAndMoves) {
  GestureRequest s;
  s.x = 5;
  s.y = 6;
  // Button 2 gives the masks 2 * 8 + 1 = 17 for down and 18 for up, seen in the list below.
  s.button = 2;
  s.kind = GestureKind::kDoubleClick;
  EXPECT_EQ(plan_gesture(s),
            (std::vector<GestureStep>{
                {0, 0, 5, 6}, {30, 17, 5, 6}, {40, 18, 5, 6}, {80, 17, 5, 6}, {40, 18, 5, 6}}));
  s.kind = GestureKind::kMove;
  EXPECT_EQ(plan_gesture(s), (std::vector<GestureStep>{{0, 0, 5, 6}}));
  s.kind = GestureKind::kScroll;
  s.vertical_steps = 3;
  EXPECT_EQ(plan_gesture(s), (std::vector<GestureStep>{{0, 0, 5, 6}, {30, kMaskWheel, 0, -3}}));
  s.vertical_steps = -2147483647 - 1;
  // Plain negation of the lowest value would overflow, so the result stops at the highest one.
  EXPECT_EQ(plan_gesture(s)[1].y, 2147483647);
}

TEST(GesturePlanTest, PointsOutsideTheFrameAreRefused) {
  const Rect frame{100, 50, 200, 150};
  EXPECT_EQ(std::get<GestureStep>(step_to_desktop({0, 9, 0, 0}, frame)),
            (GestureStep{0, 9, 100, 50}));
  // The last pixel inside is (199, 149), which lands at 100 + 199 and 50 + 149.
  EXPECT_EQ(std::get<GestureStep>(step_to_desktop({0, 9, 199, 149}, frame)),
            (GestureStep{0, 9, 299, 199}));
  EXPECT_EQ(std::get<std::string>(step_to_desktop({0, 9, 200, 0}, frame)),
            "Der Punkt 200, 0 liegt außerhalb des Fensters mit 200 mal 150 Bildpunkten.");
  EXPECT_EQ(std::get<std::string>(step_to_desktop({0, 9, 0, -1}, frame)),
            "Der Punkt 0, -1 liegt außerhalb des Fensters mit 200 mal 150 Bildpunkten.");
  // The point lies inside the 100 pixel frame, but 2147483640 + 50 is beyond the 32-bit range, so
  // the desktop check alone refuses it.
  EXPECT_TRUE(std::holds_alternative<std::string>(
      step_to_desktop({0, 9, 50, 5}, {2147483640, 0, 100, 100})));
  // The wheel's amounts are no point.
  EXPECT_EQ(std::get<GestureStep>(step_to_desktop({30, kMaskWheel, -3, -900}, frame)),
            (GestureStep{30, kMaskWheel, -3, -900}));
}

TEST(GesturePlanTest, ModifiersGoWithEveryEventAndDelaysAreSlept) {
  GestureRequest s;
  s.kind = GestureKind::kClick;
  s.ctrl = true;
  s.shift = true;
  std::vector<vqz::MouseEvent> sent;
  std::vector<std::chrono::milliseconds> slept;
  run_gesture_steps(
      plan_gesture(s), gesture_modifiers(s), [&](const vqz::MouseEvent& e) { sent.push_back(e); },
      [&](auto ms) { slept.push_back(ms); });
  // Move, press and release each carry the modifiers, the opening move included.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& e : sent) {
    EXPECT_EQ(e.modifiers,
              (std::vector<vqz::ControlKey>{vqz::ControlKey::Control, vqz::ControlKey::Shift}));
  }
  EXPECT_EQ(sent[1].mask, 9);
  EXPECT_EQ(sent[2].mask, 10);
  using std::chrono::milliseconds;
  // Three events but two pauses: a delay of zero does not call the sleeper.
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(30), milliseconds(40)}));
  s = {};
  // All four are set so that the order of the list is checked too, not only its content.
  s.alt = s.win = s.ctrl = s.shift = true;
  EXPECT_EQ(gesture_modifiers(s),
            (std::vector<vqz::ControlKey>{vqz::ControlKey::Control, vqz::ControlKey::Alt,
                                          vqz::ControlKey::Shift, vqz::ControlKey::Meta}));
}

// Gives each test its own X server with two overlapping windows of one client. In the target's own
// coordinates the cover lies over x 200 to 299 and y 100 to 199. The environment has to be set
// before the client is made, and the members are declared in that order so that the client goes
// first on teardown and the server last.
class GestureX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = test_support::Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    env_ = std::make_unique<test_support::ScopedEnv>(xvfb_->env());
    client_ = std::make_unique<TestClient>();
    target_ = client_->create_window(100, 100, 400, 300);
    cover_ = client_->create_window(300, 200, 100, 100);
    // The cover gets no process id here: each test that needs one chooses whether it belongs to
    // the target's program or another.
    client_->set_u32(target_, "_NET_WM_PID", {1111});
  }
  // Runs a whole click through run_gesture with pauses that return at once, unless a sleeper is
  // given. The events collect in sent_ across all clicks of a test.
  GestureResult click(
      std::int32_t x, std::int32_t y, bool allowed = true, Sleeper sleep = [](auto) {}) {
    GestureJob job;
    job.gesture.window = target_;
    job.gesture.x = x;
    job.gesture.y = y;
    job.inject = [this](const vqz::MouseEvent& e) { sent_.push_back(e); };
    job.input_allowed = [allowed] { return allowed; };
    job.sleep = std::move(sleep);
    return run_gesture(job);
  }

  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::unique_ptr<test_support::ScopedEnv> env_;
  std::unique_ptr<TestClient> client_;
  xcb_window_t target_ = 0, cover_ = 0;
  std::vector<vqz::MouseEvent> sent_;
};

TEST_F(GestureX11Test, APointUnderAnotherProgramIsRefusedWithNothingSent) {
  client_->set_u32(cover_, "_NET_WM_PID", {2222});
  FakeWindowManager wm(true);  // activates, but leaves the stacking as it is
  wm.set_stacking({target_, cover_});
  // Real pauses: the window manager answers the activation on a thread of its own.
  const auto r = click(250, 150, true, real_sleep);  // desktop (350, 250): under the cover
  // The retest after the activation still finds the cover on top, so the text comes from the
  // second check.
  EXPECT_EQ(r.outcome.failure, std::string(kCoveredText));
  EXPECT_TRUE(sent_.empty());
  // It asked the window manager once to bring the window forward.
  ASSERT_EQ(wm.messages().size(), 1u);
  EXPECT_EQ(wm.messages()[0].type, "_NET_ACTIVE_WINDOW");

  // Beside the cover the click goes out, in desktop coordinates.
  const auto ok = click(10, 20);
  EXPECT_EQ(ok.outcome.failure, std::nullopt);
  EXPECT_EQ(ok.outcome.result.dump(),
            R"({"sent":true,"window":"w)" + std::to_string(target_) + "\"}");
  // The refused click added nothing, so these are the move, press and release of the second one;
  // 100 + 10 and 100 + 20 give its position.
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].x, 110);
  EXPECT_EQ(sent_[0].y, 120);
}

TEST_F(GestureX11Test, APointUnderTheSameProgramsDialogIsAcceptedWithoutActivation) {
  client_->set_u32(cover_, "_NET_WM_PID", {1111});
  FakeWindowManager wm(false);
  wm.set_stacking({target_, cover_});
  // The same covered point as in the test above; what differs is that both windows now carry
  // process id 1111.
  const auto r = click(250, 150);
  EXPECT_EQ(r.outcome.failure, std::nullopt);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_TRUE(wm.messages().empty());
}

TEST_F(GestureX11Test, RefusalsBeforeTheFirstEvent) {
  FakeWindowManager wm(false);
  // The target is listed last, on top, so none of the refusals below can come from the cover.
  wm.set_stacking({cover_, target_});
  // Outside the frame.
  EXPECT_EQ(click(400, 0).outcome.failure,
            "Der Punkt 400, 0 liegt außerhalb des Fensters mit 400 mal 300 Bildpunkten.");
  // Input rights lost since the command was checked.
  const auto denied = click(0, 0, false);
  // This point passes the hit test, so the refusal comes from input_allowed.
  EXPECT_TRUE(denied.denied);
  // A window that is gone.
  client_->destroy(target_);
  EXPECT_EQ(click(0, 0).outcome.failure, window_gone_text(target_));
  // Holds for all three clicks above, since none of them may reach the injector.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(GestureX11Test, TheTopLeftPixelOfTheFrameBelongsToTheWindow) {
  // The extents are left, right, top and bottom: the frame starts at (100 - 4, 100 - 20) = (96,
  // 80) and measures 408 by 324.
  client_->set_u32(target_, "_NET_FRAME_EXTENTS", {4, 4, 20, 4});
  FakeWindowManager wm(false);
  wm.set_stacking({cover_, target_});
  // Built by hand because click() makes no drags. input_allowed stays empty, which lets the
  // gesture through.
  GestureJob job;
  job.gesture.window = target_;
  job.gesture.kind = GestureKind::kDrag;
  job.gesture.end = std::pair{407, 323};  // the frame's bottom-right pixel
  job.gesture.duration_ms = 100;
  job.inject = [this](const vqz::MouseEvent& e) { sent_.push_back(e); };
  job.sleep = [](auto) {};
  const auto r = run_gesture(job);
  EXPECT_EQ(r.outcome.failure, std::nullopt);
  // 100 ms make five moves, plus the opening move, the press and the release.
  ASSERT_EQ(sent_.size(), 8u);
  EXPECT_EQ(sent_.front().x, 96);
  EXPECT_EQ(sent_.front().y, 80);
  // 96 + 407 and 80 + 323: the release falls on the last pixel that still counts as inside.
  EXPECT_EQ(sent_.back().x, 503);
  EXPECT_EQ(sent_.back().y, 403);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation

/*
 * Drives the controller with a hand-moved clock and checks its frame rate, ratio and per-user
 * records after each step. Most tests add a user, write the records they need straight into the
 * state, then make one or two calls, so the expected numbers can be worked out by hand. Removing
 * the last user wipes the whole state, which loops over cases use to start afresh or must make up
 * for by registering displays again. The final tests read the option from the configuration store
 * and run several threads against one controller.
 */
#include "src/server/video_qos/video_qos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/clock.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::server::video_qos {
namespace {

using namespace std::chrono_literals;
using vqz_common::log::LogCapture;

// The lock is not recursive: state(), user() and add_vbr_display() take it themselves, so a test
// that holds a `Locked` view must go through that view instead.
class QosTest : public ::testing::Test {
 protected:
  // Declared before `qos`, which keeps a reference to it and reads it while being constructed.
  base::FakeClock clock;
  std::map<std::string, std::string, std::less<>> options;
  // The options map is looked up when a user is added, so a test has to fill it in before that.
  QosController qos{clock, [this](std::string_view key) {
                      auto it = options.find(key);
                      return it == options.end() ? std::string() : it->second;
                    }};

  // Single-threaded tests only: the reference outlives the lock.
  QosState& state() { return qos.lock().state(); }
  // Throws when the id is missing. The reference stays valid across updates because map entries do
  // not move, until that user is removed.
  QosUser& user(std::int32_t id) { return state().users.at(id); }

  // A registered display whose encoder can change quality, so the ratio adapts.
  void add_vbr_display(std::string_view name = "monitor0") {
    // The flag has to follow the registration, which resets it.
    auto q = qos.lock();
    q.qos_add_display(name);
    q.qos_set_display_vbr(name, true);
  }
};

TEST_F(QosTest, FrameRateFollowsTheUsersRatesAndCaps) {
  {
    // The block ends the view, so the loop below can lock again.
    auto q = qos.lock();
    q.qos_recompute_fps();
    EXPECT_EQ(q.state().fps, 15u);
    // 1/15 in single precision is slightly above the exact value, hence 66666670 and not 66666666.
    EXPECT_EQ(q.qos_frame_interval(), std::chrono::nanoseconds(66666670));
  }
  struct Case {
    const char* name;
    std::optional<std::int32_t> custom;
    std::optional<std::uint32_t> automatic;
    std::optional<std::uint32_t> own_fps;
    std::uint32_t expected;
  };
  // Columns: custom fps, automatic limit, the user's own rate, the shared rate expected.
  const Case cases[] = {
      {"no sample yet counts as 15", 60, std::nullopt, std::nullopt, 15},
      {"own rate under the custom cap", 60, std::nullopt, 40, 40},
      {"automatic 20 below custom 60", 60, 20, 60, 20},
      {"automatic 90 above custom 60", 60, 90, 100, 60},
      {"default cap 30", std::nullopt, std::nullopt, 50, 30},
      {"own rate 0 gives 1", std::nullopt, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding id 1 again replaces the entry, so no setting carries over from the previous case.
    qos.lock().qos_add_user(1);
    // Without this second the newcomer rule would hold the higher cases at 15.
    clock.advance(1s);
    auto q = qos.lock();
    if (c.custom) q.qos_set_custom_fps(1, *c.custom);
    if (c.automatic) q.qos_set_auto_adjust_fps(1, *c.automatic);
    q.state().users.at(1).fps = c.own_fps;
    q.qos_recompute_fps();
    EXPECT_EQ(q.state().fps, c.expected);
  }
}

// The own rate of 30 equals the default cap, so only the newcomer rule can lower the result. It
// ends at exactly 1000 ms.
TEST_F(QosTest, UserJoinedLessThanASecondAgoHoldsTheRateAt15) {
  qos.lock().qos_add_user(1);
  user(1).fps = 30;
  clock.advance(999ms);
  qos.lock().qos_recompute_fps();
  EXPECT_EQ(state().fps, 15u);
  clock.advance(1ms);
  qos.lock().qos_recompute_fps();
  EXPECT_EQ(state().fps, 30u);
}

TEST_F(QosTest, PeerSettingsOutsideTheirRangesOrWithoutUserChangeNothing) {
  auto q = qos.lock();
  q.qos_set_custom_fps(7, 60);  // no such user
  q.qos_set_recording(7, true);
  q.qos_set_image_quality(7, 4);
  EXPECT_TRUE(q.state().users.empty());
  // Best quality would have set 1.5, had the unknown user's request counted.
  EXPECT_FLOAT_EQ(q.state().ratio, 0.67f);

  q.qos_add_user(1);
  auto& u = q.state().users.at(1);
  // Out-of-range values are dropped, not moved to the nearest limit, so the field stays empty.
  for (std::int32_t fps : {0, 121, -5}) q.qos_set_custom_fps(1, fps);
  EXPECT_FALSE(u.custom_fps);
  q.qos_set_custom_fps(1, 120);
  EXPECT_EQ(u.custom_fps, 120u);
  for (std::uint32_t fps : {0u, 121u}) q.qos_set_auto_adjust_fps(1, fps);
  EXPECT_FALSE(u.auto_adjust_fps);
  q.qos_set_auto_adjust_fps(1, 1);
  EXPECT_EQ(u.auto_adjust_fps, 1u);
  q.qos_set_recording(1, true);
  EXPECT_TRUE(q.qos_any_recording());
}

TEST_F(QosTest, ImageQualityValuesAndTheirRatios) {
  struct Case {
    std::int32_t value;
    TargetQuality::Kind kind;
    float ratio;
  };
  // For the custom rows, 0x1200 holds 18 above the low byte, giving 0.36; 0x100 gives 0.02, raised
  // to 0.2; 0xFFF00 and -1 both give 81.9, lowered to 40; 5 has nothing above the low byte and
  // ends at 0.2.
  const Case cases[] = {
      {2, TargetQuality::Kind::kLow, 0.5f},        {3, TargetQuality::Kind::kBalanced, 0.67f},
      {4, TargetQuality::Kind::kBest, 1.5f},       {0x1200, TargetQuality::Kind::kCustom, 0.36f},
      {0x100, TargetQuality::Kind::kCustom, 0.2f}, {0xFFF00, TargetQuality::Kind::kCustom, 40.0f},
      {5, TargetQuality::Kind::kCustom, 0.2f},     {-1, TargetQuality::Kind::kCustom, 40.0f},
  };
  // Needed because requests for unknown users are ignored.
  qos.lock().qos_add_user(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    clock.advance(1ms);
    auto q = qos.lock();
    q.qos_set_image_quality(1, c.value);
    EXPECT_EQ(q.qos_target_quality().kind, c.kind);
    EXPECT_FLOAT_EQ(q.qos_target_quality().target_ratio(), c.ratio);
    EXPECT_FLOAT_EQ(q.state().ratio, c.ratio);  // at once, without waiting for a tick
  }
}

// Stamps are passed in directly, so the order of requests and the order of calls can differ.
TEST_F(QosTest, NewestQualityRequestOfAllUsersWins) {
  auto q = qos.lock();
  q.qos_add_user(1);
  q.qos_add_user(2);
  // Neither user has asked yet, so the default applies.
  EXPECT_EQ(q.qos_target_quality(), TargetQuality::balanced());
  q.qos_set_target_quality(1, TargetQuality::best(), 1000);
  q.qos_set_target_quality(2, TargetQuality::low(), 2000);
  EXPECT_EQ(q.qos_target_quality(), TargetQuality::low());
  EXPECT_FLOAT_EQ(q.state().ratio, 0.5f);
  // A request stamped earlier does not take over, even when it comes in later.
  q.qos_set_target_quality(1, TargetQuality::best(), 1500);
  EXPECT_EQ(q.qos_target_quality(), TargetQuality::low());
  // Out-of-range custom ratios are held to 0.2..40.
  q.qos_set_target_quality(1, TargetQuality{TargetQuality::Kind::kCustom, 90.0f}, 3000);
  // The struct was built with 90 without going through custom(), so this shows that the setter
  // enforces the range itself.
  EXPECT_FLOAT_EQ(q.state().ratio, 40.0f);
}

TEST_F(QosTest, RatioFallsBackToTheTargetWhenAdaptationIsOff) {
  struct Case {
    const char* name;
    const char* enable_abr;
    bool display_supports_change;
    bool adapts;
  };
  // Adaptation goes off only for exactly "N"; a lower-case "n" leaves it on.
  const Case cases[] = {
      {"abr N", "N", true, false},
      {"abr unset", "", true, true},
      {"abr other", "n", true, true},
      {"display cannot change quality", "Y", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the user is added, the one moment the option is read.
    options["enable-abr"] = c.enable_abr;
    auto q = qos.lock();
    q.qos_add_user(1);
    q.qos_add_display("monitor0");
    q.qos_add_display("monitor1");
    q.qos_set_display_vbr("monitor0", true);
    // One display that cannot change quality is enough to stop adaptation for both.
    q.qos_set_display_vbr("monitor1", c.display_supports_change);
    EXPECT_EQ(q.qos_vbr_active(), c.adapts);
    // Away from the balanced target of 0.67, so a reset to the target can be told from an
    // untouched ratio.
    q.state().ratio = 0.4f;
    // The clock has not moved, so the adapting cases are still inside the three-second wait.
    q.qos_second_tick("monitor0", 0);
    // Without adaptation every tick restores the target; with it, the ratio waits for its step.
    EXPECT_FLOAT_EQ(q.state().ratio, c.adapts ? 0.4f : 0.67f);
    // Resets the controller, displays included, for the next case.
    q.qos_remove_user(1);
  }
  auto q = qos.lock();
  EXPECT_TRUE(q.qos_vbr_active());  // no display registered
}

// The best target leaves room to rise, so the 150 kbit/s limit decides; the balanced target is
// already reached, so the ratio stays.
TEST_F(QosTest, AdjustStepRaisesTheRatioByAtMost150Kbps) {
  struct Case {
    TargetQuality target;
    float expected;
  };
  // Delay 40 ms, dynamic screen, ratio 0.67 at 2000 kbit/s: 0.7705 wanted, 0.72025 allowed.
  const Case cases[] = {{TargetQuality::best(), 0.72025f}, {TargetQuality::balanced(), 0.67f}};
  for (const auto& c : cases) {
    auto q = qos.lock();
    q.qos_add_user(1);
    q.qos_add_display("monitor0");
    q.qos_set_display_vbr("monitor0", true);
    q.qos_set_target_quality(1, c.target, 1);
    q.qos_set_bitrate(2000);
    // Written after the quality request, which has just set the ratio to the target.
    q.state().ratio = 0.67f;
    // With no baseline the average is the bare 40 ms, below 50, so the step asked for is 1.15.
    q.state().users.at(1).recent_delays = {40};
    // 0.67 * 1000 / 2000 is 0.335, which both targets accept: best because it lies between 0.2 and
    // 0.6, balanced because it equals its own limit.
    EXPECT_FLOAT_EQ(q.qos_ratio_floor(), 0.335f);
    const auto before = q.state().last_ratio_adjust;
    clock.advance(3s);
    q.qos_second_tick("monitor0", 6);  // 6 frames in the second: a dynamic screen
    EXPECT_NEAR(q.state().ratio, c.expected, 1e-5);
    EXPECT_GT(q.state().last_ratio_adjust, before);
    EXPECT_EQ(q.state().displays.at("monitor0").send_counter, 0u);
    q.qos_remove_user(1);
  }
}

TEST_F(QosTest, AdjustWaitsThreeWholeSecondsAndSkipsWhenDelayIsHigh) {
  // Called before the view below is taken, since it locks by itself.
  add_vbr_display();
  auto q = qos.lock();
  q.qos_add_user(1);
  // Below the balanced target, so a ratio that stays at 0.5 was really left alone and not held by
  // the target.
  q.state().ratio = 0.5f;
  q.state().users.at(1).recent_delays = {180};
  // 2999 ms counts as two whole seconds.
  clock.advance(2999ms);
  q.qos_second_tick("monitor0", 10);
  EXPECT_EQ(q.state().displays.at("monitor0").send_counter, 10u);  // too early: untouched
  clock.advance(1ms);
  const auto before = q.state().last_ratio_adjust;
  q.qos_second_tick("monitor0", 10);
  // No congestion at 180 ms: only the counters are cleared, so the next tick tries again.
  EXPECT_EQ(q.state().displays.at("monitor0").send_counter, 0u);
  EXPECT_EQ(q.state().last_ratio_adjust, before);
  EXPECT_FLOAT_EQ(q.state().ratio, 0.5f);
  // At 20 ms the hold is gone and the same tick time is accepted, because the skipped step did not
  // restart the wait.
  q.state().users.at(1).recent_delays = {20};
  q.qos_second_tick("monitor0", 1);  // not dynamic: the ratio stays, the step is taken
  EXPECT_FLOAT_EQ(q.state().ratio, 0.5f);
  EXPECT_EQ(q.state().last_ratio_adjust, clock.now());
}

// Calls qos_adjust_ratio directly, past the three-second wait, so each row is one cut.
TEST_F(QosTest, CongestionCutsTheRatioDownToTheFloor) {
  struct Case {
    std::uint32_t avg;
    std::uint32_t bad;
    std::uint8_t missed;
    float start;
    float expected;
  };
  // Balanced target, no bit rate yet: floor 0.335.
  const Case cases[] = {
      {600, 3, 0, 1.0f, 0.5f},  {600, 3, 0, 0.6f, 0.335f}, {600, 2, 0, 0.6f, 0.48f},
      {400, 3, 0, 0.6f, 0.42f}, {400, 2, 0, 0.6f, 0.51f},  {250, 2, 0, 0.6f, 0.54f},
      {120, 0, 2, 0.6f, 0.57f},
  };
  add_vbr_display();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.avg << " ms, bad " << c.bad << " from " << c.start);
    auto q = qos.lock();
    q.qos_add_user(1);
    q.qos_set_target_quality(1, TargetQuality::custom(1.0f), 1);
    // The later stamp puts the balanced target in force for the rows starting at 0.6. The first
    // row keeps the custom target, whose floor is 0.1.
    if (c.start < 1.0f) q.qos_set_target_quality(1, TargetQuality::balanced(), 2);
    auto& u = q.state().users.at(1);
    u.recent_delays = {c.avg};
    u.bad = c.bad;
    u.missed_replies = c.missed;
    q.state().ratio = c.start;
    q.qos_adjust_ratio(true);
    EXPECT_NEAR(q.state().ratio, c.expected, 1e-5);
    // Each row really lowers the ratio, so the age starts at 0 and not at 2.
    EXPECT_EQ(q.state().users.at(1).ratio_cut_age, 0);
    q.qos_remove_user(1);
    // Removing the only user has dropped the display, and without one registered with support the
    // next row would not match the intended setup.
    q.qos_add_display("monitor0");
    q.qos_set_display_vbr("monitor0", true);
  }
}

TEST_F(QosTest, RatioFloorByTargetAndBitrate) {
  struct Case {
    TargetQuality target;
    std::uint32_t bitrate;
    float ratio;
    float floor;
  };
  // Columns: target, bit rate in kbit/s, ratio, floor. With bit rate 0 the fixed floors apply and
  // the ratio plays no part.
  const Case cases[] = {
      {TargetQuality::best(), 0, 1.5f, 0.6f},
      {TargetQuality::balanced(), 0, 0.67f, 0.335f},
      {TargetQuality::low(), 0, 0.5f, 0.1f},
      {TargetQuality::custom(3.0f), 0, 3.0f, 0.1f},
      {TargetQuality::best(), 1000, 1.0f, 0.6f},   // r1 = 1.0
      {TargetQuality::best(), 4000, 1.0f, 0.25f},  // r1 = 0.25
      {TargetQuality::best(), 40000, 1.0f, 0.2f},  // r1 = 0.1 (raised from 0.025)
      {TargetQuality::balanced(), 4000, 1.0f, 0.25f},
      {TargetQuality::balanced(), 1000, 1.0f, 0.335f},
      {TargetQuality::low(), 4000, 1.0f, 0.1f},
  };
  qos.lock().qos_add_user(1);
  for (const auto& c : cases) {
    auto q = qos.lock();
    // The same stamp works for every row because the single user's request is overwritten each
    // time.
    q.qos_set_target_quality(1, c.target, 1);
    q.qos_set_bitrate(c.bitrate);
    // Has to come after the request, which sets the ratio to the target.
    q.state().ratio = c.ratio;
    EXPECT_NEAR(q.qos_ratio_floor(), c.floor, 1e-6) << c.bitrate << " " << c.ratio;
  }
}

TEST_F(QosTest, LastUserLeavingResetsTheController) {
  add_vbr_display();
  {
    auto q = qos.lock();
    q.qos_add_user(1);
    q.qos_add_user(2);
    q.qos_set_image_quality(1, 4);
    q.qos_set_bitrate(3000);
    q.qos_remove_user(1);
    // Removal recomputes the frame rate but not the ratio, so 1.5 stays although the user who
    // asked for it has left.
    EXPECT_FLOAT_EQ(q.state().ratio, 1.5f);  // a user remains
    EXPECT_EQ(q.state().displays.size(), 1u);
  }
  // Moves the clock away from the construction time, so the later check proves that the wait was
  // restarted.
  clock.advance(5s);
  auto q = qos.lock();
  q.qos_remove_user(2);
  EXPECT_FLOAT_EQ(q.qos_current_ratio(), 0.67f);
  // 30 is the initial value of a fresh state; the tick below recomputes it to 15, the rate without
  // users.
  EXPECT_EQ(q.state().fps, 30u);
  EXPECT_EQ(q.bitrate(), 0u);
  EXPECT_TRUE(q.state().displays.empty());
  EXPECT_EQ(q.state().last_ratio_adjust, clock.now());
  q.qos_second_tick("monitor0", 30);  // no longer registered: not counted
  EXPECT_EQ(q.state().fps, 15u);
  EXPECT_TRUE(q.state().displays.empty());
}

TEST_F(QosTest, FrameIntervalAndRatioReadsGuardTheirRanges) {
  auto q = qos.lock();
  // 0 and 121 lie outside the range and count as 30. The odd last digits come from the
  // single-precision division.
  const std::pair<std::uint32_t, std::int64_t> intervals[] = {
      {0, 33333335}, {121, 33333335}, {1, 1000000000}, {120, 8333333}, {60, 16666667}};
  for (auto [fps, ns] : intervals) {
    q.state().fps = fps;
    EXPECT_EQ(q.qos_frame_interval().count(), ns) << fps;
  }
  // Just below, just above and not a number. The second check shows that the repair is stored, not
  // just returned.
  for (float bad : {0.05f, 40.5f, std::nanf("")}) {
    q.state().ratio = bad;
    EXPECT_FLOAT_EQ(q.qos_current_ratio(), 0.67f);
    EXPECT_FLOAT_EQ(q.state().ratio, 0.67f);
  }
  // Both limits belong to the range.
  for (float fine : {0.1f, 40.0f}) {
    q.state().ratio = fine;
    EXPECT_FLOAT_EQ(q.qos_current_ratio(), fine);
  }
}

// ---- probe delays ----

TEST_F(QosTest, FirstSamplesSetTheBaseAndSlowStartDoublesToTheCap) {
  LogCapture::get().take();
  qos.lock().qos_add_user(1);
  clock.advance(2s);
  // The delay becomes the baseline at once, so the excess is 0. The rate goes from the assumed 15
  // to 16 and the slow start notes its first sample.
  qos.lock().video_qos_update(1, 80);
  {
    const auto& u = user(1);
    EXPECT_EQ(u.base, 80u);
    EXPECT_EQ(u.good, 1u);
    EXPECT_EQ(u.ramp, 1);
    EXPECT_EQ(u.fps, 16u);
    EXPECT_EQ(state().fps, 16u);
  }
  qos.lock().video_qos_update(1, 80);
  // Twice 16 is 32, held to the default cap of 30, which also ends the slow start.
  EXPECT_EQ(user(1).fps, 30u);
  EXPECT_EQ(user(1).ramp, QosUser::kRampOff);
  EXPECT_EQ(state().fps, 30u);
  const auto lines = LogCapture::get().take();
  // The log shows avg=10 although the average above the baseline is 0, because the logged value is
  // raised to at least 10. Only the first update has good=1 and fps=16.
  EXPECT_EQ(LogCapture::count(lines,
                              "id=1 delay=80 base=80 excess=0 avg=10 bad=0 good=1 "
                              "braked=false fps=16 ratio=0.67 reduce_bitrate=false"),
            1u);
}

TEST_F(QosTest, DelayBelowTenMillisecondsCountsAsTen) {
  LogCapture::get().take();
  qos.lock().qos_add_user(4);
  // The raised value is what reaches the baseline, the sample list and the log.
  qos.lock().video_qos_update(4, 3);
  EXPECT_EQ(user(4).base, 10u);
  EXPECT_EQ(user(4).recent_delays, std::deque<std::uint32_t>{10});
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "id=4 delay=10 base=10"), 1u);
}

TEST_F(QosTest, BaseCreepsUpOnlyWhileTheWindowMinimumIsStable) {
  struct Case {
    std::uint32_t newest_min;
    std::uint32_t base;
  };
  // The older ten samples have minimum 90, so 100 is the highest newer minimum that still counts
  // as stable. The step is (90 - 80) / 2 = 5.
  const Case cases[] = {{96, 85}, {100, 85}, {101, 80}, {300, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newest_min);
    qos.lock().qos_add_user(1);
    auto& u = user(1);
    u.base = 80;
    u.base_samples = {90, 120, 130, 95, 140, 110, 100, 125, 135, 115};
    // Nine samples here and the probe itself fill the newer half; the probe is its minimum.
    for (int i = 0; i < 9; ++i) u.base_samples.push_back(c.newest_min + 20);
    qos.lock().video_qos_update(1, c.newest_min);
    EXPECT_EQ(user(1).base, c.base);
    EXPECT_EQ(user(1).base_samples.size(), 20u);
  }
  // A step is at least 1 and at most 50.
  for (auto [window_min, base] : {std::pair{81u, 81u}, {400u, 130u}}) {
    qos.lock().qos_add_user(1);
    auto& u = user(1);
    u.base = 80;
    u.base_samples.assign(19, window_min);
    qos.lock().video_qos_update(1, window_min);
    EXPECT_EQ(user(1).base, base);
  }
}

TEST_F(QosTest, OverdueRepliesHalveTheRateOncePerSecond) {
  qos.lock().qos_add_user(1);
  clock.advance(2s);
  user(1).fps = 24;
  struct Step {
    std::uint64_t elapsed;
    std::uint32_t fps;
  };
  // 1900 and 2000 are not yet overdue. After that each report halves from the remembered 24, not
  // from the previous result: 12, 6, then 3, raised to 5.
  for (auto [elapsed, fps] : {Step{1900, 24}, {2000, 24}, {2500, 12}, {3500, 6}, {4500, 5}}) {
    qos.lock().qos_reply_overdue(1, elapsed);
    EXPECT_EQ(user(1).fps, fps) << elapsed;
  }
  const auto& u = user(1);
  EXPECT_EQ(u.braked_fps, 24u);
  EXPECT_EQ(u.fps_before_cut, 24u);
  // The two early reports did not count.
  EXPECT_EQ(u.missed_replies, 3);
  EXPECT_EQ(u.ramp, QosUser::kRampOff);
  // 2500 has been pushed out by the two-sample bound.
  EXPECT_EQ(u.recent_delays, (std::deque<std::uint32_t>{3500, 4500}));
  EXPECT_EQ(state().fps, 5u);
  // Very long waits: at most five halvings; a u64 beyond 32 bits is truncated for the average.
  qos.lock().qos_reply_overdue(1, 600000);
  // Five halvings bring 24 to 0, and the lower bound of 5 applies.
  EXPECT_EQ(user(1).fps, 5u);
  qos.lock().qos_reply_overdue(1, (std::uint64_t{1} << 40) + 7000);
  EXPECT_EQ(user(1).recent_delays.back(), 7000u);
  qos.lock().qos_reply_overdue(99, 9000);  // unknown id
  EXPECT_EQ(state().users.size(), 1u);
}

TEST_F(QosTest, OverdueNeverRaisesAndRespectsALowCap) {
  qos.lock().qos_add_user(1);
  auto& u = user(1);
  // One halving of 2 gives 1, which is raised to 5, then held to the cap of 3. The user's own 2 is
  // lower still and stays.
  u.custom_fps = 3;
  u.fps = 2;
  qos.lock().qos_reply_overdue(1, 2500);
  EXPECT_EQ(user(1).fps, 2u);
  EXPECT_EQ(user(1).braked_fps, 2u);
}

TEST_F(QosTest, AnsweredProbeAfterAnOverdueReportIsBraked) {
  qos.lock().qos_add_user(1);
  clock.advance(2s);
  auto& u = user(1);
  u.base = 100;
  u.base_samples = {100};
  u.fps = 20;
  qos.lock().qos_reply_overdue(1, 2500);
  EXPECT_EQ(user(1).fps, 10u);
  // An excess of 2500 would otherwise halve the rate again. The stall also stays out of the
  // baseline samples.
  qos.lock().video_qos_update(1, 2600);
  EXPECT_EQ(user(1).fps, 10u);  // bad, but braked: kept
  EXPECT_EQ(user(1).base_samples.size(), 1u);
  EXPECT_EQ(user(1).base, 100u);
  // Used up by the answer, so the next sample is judged normally.
  EXPECT_FALSE(user(1).braked_fps);
  EXPECT_EQ(user(1).missed_replies, 0);
}

TEST_F(QosTest, LargeExcessCutsTheRateInHalfAndTwoGoodSamplesRestoreIt) {
  qos.lock().qos_add_user(1);
  clock.advance(2s);
  auto& u = user(1);
  u.base = 100;
  u.fps = 20;
  // Keeps slow start from doubling the rate during the recovery below.
  u.ramp = QosUser::kRampOff;
  qos.lock().video_qos_update(1, 1300);  // excess 1200
  // The bound from the delay is 5 here, below half of 20, so the full cut goes through.
  EXPECT_EQ(user(1).fps, 10u);
  EXPECT_EQ(user(1).fps_before_cut, 20u);
  EXPECT_EQ(user(1).good, 0u);

  qos.lock().video_qos_update(1, 100);
  EXPECT_EQ(user(1).fps, 11u);  // first good sample: one step
  qos.lock().video_qos_update(1, 100);
  EXPECT_EQ(user(1).fps, 20u);  // second: back to the level before the cut
  EXPECT_TRUE(user(1).restored);
  EXPECT_FALSE(user(1).fps_before_cut);

  // Severe trouble right after the restore: the level to return to drops by a quarter.
  qos.lock().video_qos_update(1, 800);
  // 800 over a baseline of 100 is an excess of 700, severe because the restore was one sample ago.
  // The return level becomes 20 - 5, set before the cut, which then keeps it.
  EXPECT_EQ(user(1).fps_before_cut, 15u);
  EXPECT_FALSE(user(1).restored);
  EXPECT_EQ(user(1).fps, 10u);
}

TEST_F(QosTest, ThreeBadSamplesCutByAFifthWhenTheRatioCannotDrop) {
  qos.lock().qos_add_user(1);
  clock.advance(2s);
  auto& u = user(1);
  u.base = 100;
  u.fps = 20;
  // The first two samples only build up the streak; the third takes 20 / 5 = 4 off.
  for (std::uint32_t expected : {20u, 20u, 16u}) {
    qos.lock().video_qos_update(1, 500);  // excess 400, no display registered
    EXPECT_EQ(user(1).fps, expected);
  }
  EXPECT_EQ(user(1).fps_before_cut, 20u);
  // The count restarts after a cut, so another one of this kind needs three more bad samples.
  EXPECT_EQ(user(1).bad_streak, 0);
  EXPECT_EQ(user(1).ramp, QosUser::kRampOff);
}

TEST_F(QosTest, WhileTheRatioCanDropBadSamplesLowerItBeforeTheRate) {
  add_vbr_display();
  qos.lock().qos_add_user(1);
  // Covers both the newcomer's first second and the three-second wait, so the second bad sample
  // may cut the ratio at once.
  clock.advance(3s);
  auto& u = user(1);
  u.base = 100;
  u.fps = 20;
  struct Step {
    std::uint32_t fps;
    float ratio;
    std::optional<std::uint8_t> cut_age;
  };
  // First bad: nothing. Second: the ratio drops (0.67 x 0.85), age 0. Third: age 1, no cut.
  // Fourth: age 2, the ratio cut had no effect: the rate drops by a fifth.
  const Step steps[] = {
      {20, 0.67f, std::nullopt}, {20, 0.5695f, 0}, {20, 0.5695f, 1}, {16, 0.5695f, 2}};
  for (const auto& step : steps) {
    qos.lock().video_qos_update(1, 500);
    // The rate can fall to 16 because the bound while the ratio can drop is 10 for balanced.
    EXPECT_EQ(user(1).fps, step.fps);
    EXPECT_NEAR(state().ratio, step.ratio, 1e-5);
    EXPECT_EQ(user(1).ratio_cut_age, step.cut_age);
  }
  // A good sample clears the age.
  qos.lock().video_qos_update(1, 100);
  EXPECT_FALSE(user(1).ratio_cut_age);
}

TEST_F(QosTest, RateStaysAtTheMinimumWhileTheRatioCanDrop) {
  // Average 700 ms, cur 12, balanced (min 10, budget 1500): the delay alone gives 2; a cut by
  // half gives 6 without adaptation and stops at 10 while the ratio can still drop.
  for (bool vbr : {false, true}) {
    SCOPED_TRACE(vbr);
    if (vbr) add_vbr_display();
    qos.lock().qos_add_user(1);
    clock.advance(3s);
    auto& u = user(1);
    u.base = 100;
    u.fps = 12;
    // With the new 1100 the average is 800, or 700 above the baseline. The excess of the new
    // sample is exactly 1000, which asks for the cut by half.
    u.recent_delays = {500};
    u.ratio_cut_age = 2;  // no ratio step on this sample
    qos.lock().video_qos_update(1, 1100);
    EXPECT_EQ(user(1).fps, vbr ? 10u : 6u);
  }
}

TEST_F(QosTest, ProbeForUnknownUserOnlyRecomputes) {
  auto q = qos.lock();
  q.video_qos_update(3, 50);
  // The state starts at 30, so 15 shows that the recomputation ran.
  EXPECT_EQ(q.state().fps, 15u);
  EXPECT_TRUE(q.state().users.empty());
}

TEST_F(QosTest, SteadyEchoTimeBecomesTheBaselineAndTheRateReachesTheCap) {
  // Even 1500 ms counts as good once it is the baseline: the rate reacts to delay above the usual
  // echo time, not to the echo time itself.
  for (std::uint32_t delay : {20u, 200u, 1500u}) {
    SCOPED_TRACE(delay);
    qos.lock().qos_add_user(1);
    clock.advance(2s);
    // More than the 20 baseline samples, so the upward creep is tried as well and must leave a
    // steady baseline alone.
    for (int i = 0; i < 50; ++i) qos.lock().video_qos_update(1, delay);
    EXPECT_EQ(user(1).base, delay);
    EXPECT_EQ(user(1).bad, 0u);
    EXPECT_EQ(user(1).fps, 30u);
  }
}

// A controller over the configuration store, as the server builds it, reads the option when a
// user is added.
class QosProcessTest : public vqz_common::config::testing::ConfigFixture {};

TEST_F(QosProcessTest, SharedControllerReadsEnableAbrFromTheStore) {
  QosController controller(base::system_clock(), [](std::string_view key) {
    return vqz_common::config::get_option(key);
  });
  for (auto [value, abr] : {std::pair{"N", false}, {"Y", true}, {"", true}}) {
    // Stored first, because the controller reads the option while adding the user.
    vqz_common::config::set_option("enable-abr", value);
    auto q = controller.lock();
    q.qos_add_user(77);
    EXPECT_EQ(q.state().abr, abr) << value;
    // The reset turns adaptation back on, so a false result can only come from reading the store
    // again.
    q.qos_remove_user(77);
    EXPECT_TRUE(q.state().users.empty());
  }
}

// Video threads and connection tasks at once: the lock keeps the records whole, and the shared
// values stay within their ranges.
TEST(QosThreadsTest, VideoThreadsAndConnectionsCallAtOnce) {
  base::FakeClock clock;
  QosController qos(clock, [](std::string_view) { return std::string(); });
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> passes{0};
  std::vector<std::thread> threads;
  // These threads must be started first: the joins at the end rely on them holding indexes 0 to 2.
  for (int d = 0; d < 3; ++d) {
    threads.emplace_back([&, d] {
      const std::string name = "monitor" + std::to_string(d);
      {
        auto q = qos.lock();
        q.qos_add_display(name);
        q.qos_set_display_vbr(name, true);
        q.qos_set_bitrate(1000 + d * 500);
      }
      std::uint64_t frames = 0;
      // One view per pass, as a video service's loop would take it, so the values read in a pass
      // belong together.
      while (!stop.load()) {
        {
          auto q = qos.lock();
          const auto spf = q.qos_frame_interval();
          // The bounds are the intervals at 120 and at 1 frame per second.
          EXPECT_GE(spf, std::chrono::nanoseconds(8333333));
          EXPECT_LE(spf, 1s);
          const float ratio = q.qos_current_ratio();
          EXPECT_GE(ratio, 0.1f);
          EXPECT_LE(ratio, 40.0f);
          (void)q.qos_any_recording();
          (void)q.qos_vbr_active();
          (void)q.qos_target_quality();
          if (++frames % 7 == 0) {
            q.qos_second_tick(name, frames);
            frames = 0;
          }
          if (frames % 50 == 0) q.qos_add_display(name);  // a new run
        }
        passes.fetch_add(1);
        clock.advance(3ms);
      }
      // Each thread removes its own name, which the check for no displays at the end depends on.
      qos.lock().qos_remove_display(name);
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      // A fixed seed per thread repeats its sequence of calls, while the interleaving still
      // varies.
      std::mt19937 rng(c);
      for (int i = 0; i < 4000; ++i) {
        // Id ranges do not overlap between threads, yet removing the last user resets the state
        // for everyone. With three ids per thread, many calls also meet an unknown user.
        const std::int32_t id = c * 10 + static_cast<std::int32_t>(rng() % 3);
        auto q = qos.lock();
        switch (rng() % 9) {
          case 0:
            q.qos_add_user(id);
            break;
          case 1:
            q.qos_remove_user(id);
            break;
          case 2:
            // Any bit pattern may come up, negative values included.
            q.qos_set_image_quality(id, static_cast<std::int32_t>(rng()));
            break;
          case 3:
            // 0 and 121 to 129 also come up, which the setter must drop.
            q.qos_set_custom_fps(id, static_cast<std::int32_t>(rng() % 130));
            break;
          case 4:
            q.qos_set_auto_adjust_fps(id, rng() % 130);
            break;
          case 5:
            q.qos_set_recording(id, rng() % 2);
            break;
          case 6:
            q.qos_reply_overdue(id, rng() % 8000);
            break;
          default:
            // Two of the nine values lead here, so probes are the most frequent call.
            q.video_qos_update(id, rng() % 1500);
            break;
        }
        (void)q.bitrate();
        // Read under the same view as the call, before another thread can change the state.
        const auto& s = q.state();
        EXPECT_GE(s.fps, 1u);
        EXPECT_LE(s.fps, 120u);
      }
    });
  }
  // The connection threads finish first while the video threads are still running; setting `stop`
  // earlier would leave them nothing to run against.
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();
  EXPECT_GT(passes.load(), 0u);
  auto q = qos.lock();
  EXPECT_TRUE(q.state().displays.empty());
  EXPECT_GE(q.qos_current_ratio(), 0.1f);
  EXPECT_LE(q.qos_current_ratio(), 40.0f);
}

}  // namespace
}  // namespace libquorvane::server::video_qos

/*
 * Turns probe echo times, peer settings and encoder reports into one shared frame rate and one
 * shared quality ratio. An answered or overdue probe changes that user's own rate,
 * qos_recompute_fps folds the users' rates and caps into the smallest, and qos_frame_interval
 * gives the video services the resulting wait. The ratio jumps to the newest request's target,
 * then moves with delay and congestion in steps at least three seconds apart. Moderate congestion
 * lowers the ratio first where the displays allow it, and the frame rate follows if trouble goes
 * on. When the last user leaves, the whole state starts over, displays included.
 */
#include "src/server/video_qos/video_qos.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::video_qos {

namespace {

constexpr std::size_t kRecentDelays = 2;
constexpr std::size_t kBaseSamples = 20;
constexpr std::uint32_t kNoSampleDelay = 150;
constexpr std::uint32_t kDefaultFps = 30;
constexpr std::uint32_t kNoUsersFps = 15;
constexpr std::uint32_t kMaxFps = 120;
constexpr float kInitialRatio = 0.67f;
constexpr float kMinRatio = 0.1f;
constexpr float kMaxRatio = 40.0f;
constexpr float kMinCustomRatio = 0.2f;
constexpr std::uint64_t kOverdueAfterMs = 2000;

// Drops at most one sample per call, which holds the bound because no other code here adds to
// these deques. The limit must be at least 1, or the pop would hit an empty deque.
void push_bounded(std::deque<std::uint32_t>& samples, std::uint32_t value, std::size_t limit) {
  if (samples.size() >= limit) samples.pop_front();
  samples.push_back(value);
}

// Stops at 255: a wrap to 0 would make a long-silent user look uncongested, or an old restore look
// recent.
std::uint8_t saturating_inc(std::uint8_t v) {
  return v == std::numeric_limits<std::uint8_t>::max() ? v : static_cast<std::uint8_t>(v + 1);
}

std::int64_t wall_ms(const base::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  return std::max<std::int64_t>(ms, 0);
}

// Whole seconds from `since` to `now`; 0 when `since` lies ahead.
std::int64_t whole_seconds(std::chrono::steady_clock::time_point since,
                           std::chrono::steady_clock::time_point now) {
  if (now < since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// A non-negative single-precision value as u32: beyond the range gives the largest value.
std::uint32_t to_u32_saturating(float v) {
  // The negated comparison also catches NaN, whose conversion to an integer is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The frame rate a user runs at when it has none of its own yet.
std::uint32_t current_fps(const QosUser& user, std::uint32_t cap) {
  // A cap below 15 wins here, so a user capped at 10 starts from 10.
  return user.fps ? *user.fps : std::min(cap, kNoUsersFps);
}

// The ratio-lowering factor of a congested user's average delay and bad count.
float congestion_factor(std::uint32_t avg, std::uint32_t bad) {
  // Below 300 ms the bad count plays no part. From there on it does: 400 ms with bad 3 gives 0.7,
  // with bad 2 gives 0.85.
  if (avg < 200) return 0.95f;
  if (avg < 300) return 0.9f;
  if (avg < 500) return bad >= 3 ? 0.7f : 0.85f;
  return bad >= 3 ? 0.5f : 0.8f;
}

// One good sample zeroes `bad` and one answer zeroes `missed_replies`, so either test means
// trouble that has lasted. Missed replies count even while the average delay is low.
bool congested(const QosUser& user) { return user.bad > 1 || user.missed_replies >= 2; }

}  // namespace

TargetQuality TargetQuality::custom(float ratio) {
  // Written as a negation so that NaN becomes 0.2 too; std::min would let it through.
  if (!(ratio >= kMinCustomRatio)) ratio = kMinCustomRatio;
  ratio = std::min(ratio, kMaxRatio);
  return {Kind::kCustom, ratio};
}

float TargetQuality::target_ratio() const {
  switch (kind) {
    case Kind::kBest:
      return 1.5f;
    case Kind::kBalanced:
      return 0.67f;
    case Kind::kLow:
      return 0.5f;
    case Kind::kCustom:
      return custom_ratio;
  }
  return 0.67f;
}

float TargetQuality::lowest_ratio() const {
  switch (kind) {
    case Kind::kBest:
      return 0.6f;
    case Kind::kBalanced:
      return 0.335f;
    case Kind::kLow:
    case Kind::kCustom:
      return 0.1f;
  }
  return 0.1f;
}

TargetQuality target_quality_of_value(std::int32_t value) {
  switch (value) {
    case 2:
      return TargetQuality::low();
    case 3:
      return TargetQuality::balanced();
    case 4:
      return TargetQuality::best();
    default:
      break;
  }
  // The shift is done unsigned so negative values are well defined. 0x1200 gives 18, hence 0.36; 5
  // gives 0 and is raised to 0.2; -1 gives 4095, hence 81.9, and is lowered to 40.
  const auto bits = (static_cast<std::uint32_t>(value) >> 8) & 0xFFFu;
  return TargetQuality::custom(static_cast<float>(bits * 2) / 100.0f);
}

std::uint32_t qos_user_fps_cap(const QosUser& user) {
  std::uint32_t f = user.custom_fps.value_or(kDefaultFps);
  // A custom rate of 0 gives way to the automatic limit instead of winning as the smaller number.
  // Otherwise the limit can only lower: 60 with 20 gives 20, 60 with 90 stays 60.
  if (user.auto_adjust_fps && (f == 0 || *user.auto_adjust_fps < f)) f = *user.auto_adjust_fps;
  return std::clamp<std::uint32_t>(f, 1, kMaxFps);
}

std::uint32_t qos_avg_delay(const QosUser& user) {
  // 150 is also the delay at which qos_adjust_ratio stops raising, so a user without samples holds
  // the ratio where it is until its first probe comes back.
  if (user.recent_delays.empty()) return kNoSampleDelay;
  // Summed wide: two overdue samples near the 32-bit limit must not wrap to a small average.
  std::uint64_t sum = 0;
  for (auto d : user.recent_delays) sum += d;
  auto avg = static_cast<std::uint32_t>(sum / user.recent_delays.size());
  // An average below the baseline counts as 0 rather than wrapping. For example 500 and 1100 over
  // a baseline of 100 give 700.
  if (user.base) avg = avg > *user.base ? avg - *user.base : 0;
  return avg;
}

QosController::QosController(const base::Clock& clock, OptionReader options)
    : clock_(clock), options_(std::move(options)) {
  // Starting the wait now keeps the first ratio step at least three seconds away.
  state_.last_ratio_adjust = clock_.now();
}

// ---- per-connection entries ----

void QosController::Locked::qos_add_user(std::int32_t conn_id) {
  // The defaults matter: ramp 0 means slow start is on, and the empty fps counts as 15.
  QosUser user;
  user.joined_at = c_->clock_.now();
  c_->state_.users.insert_or_assign(conn_id, std::move(user));
  // The option is read here and nowhere else, so a change takes effect when the next user is
  // added. The reader runs under the controller's lock and must not call back into the controller.
  c_->state_.abr = !c_->options_ || c_->options_("enable-abr") != "N";
}

void QosController::Locked::qos_remove_user(std::int32_t conn_id) {
  auto& s = c_->state_;
  s.users.erase(conn_id);
  if (!s.users.empty()) {
    qos_recompute_fps();
    return;
  }
  // Displays and bit rate go too, so a running service has to register again before its frames
  // count.
  s = QosState{};
  // A default time point could lie far in the past and let a ratio step through at once.
  s.last_ratio_adjust = c_->clock_.now();
}

void QosController::Locked::qos_set_image_quality(std::int32_t conn_id, std::int32_t value) {
  qos_set_target_quality(conn_id, target_quality_of_value(value), wall_ms(c_->clock_));
}

void QosController::Locked::qos_set_target_quality(std::int32_t conn_id, TargetQuality quality,
                                                   std::int64_t stamp_ms) {
  auto it = c_->state_.users.find(conn_id);
  if (it == c_->state_.users.end()) return;
  // The struct can be filled in directly, past custom(), so the range is enforced again here.
  if (quality.kind == TargetQuality::Kind::kCustom)
    quality = TargetQuality::custom(quality.custom_ratio);
  it->second.quality = std::pair{stamp_ms, quality};
  // Must follow the store above. The winner may be another user's newer request, in which case
  // this call leaves that user's target in force.
  c_->state_.ratio = qos_target_quality().target_ratio();
}

void QosController::Locked::qos_set_custom_fps(std::int32_t conn_id, std::int32_t fps) {
  if (fps < 1 || fps > static_cast<std::int32_t>(kMaxFps)) return;
  auto it = c_->state_.users.find(conn_id);
  if (it != c_->state_.users.end()) it->second.custom_fps = static_cast<std::uint32_t>(fps);
}

void QosController::Locked::qos_set_auto_adjust_fps(std::int32_t conn_id, std::uint32_t fps) {
  if (fps < 1 || fps > kMaxFps) return;
  auto it = c_->state_.users.find(conn_id);
  if (it != c_->state_.users.end()) it->second.auto_adjust_fps = fps;
}

void QosController::Locked::qos_set_recording(std::int32_t conn_id, bool on) {
  auto it = c_->state_.users.find(conn_id);
  if (it != c_->state_.users.end()) it->second.recording = on;
}

std::uint32_t QosController::Locked::bitrate() const { return c_->state_.bitrate; }

// ---- the video services' operations ----

void QosController::Locked::qos_add_display(std::string_view name) {
  auto& displays = c_->state_.displays;
  auto it = displays.find(name);
  // A repeated name loses its vbr flag, which turns qos_vbr_active off for every display until the
  // service reports support again.
  if (it == displays.end())
    displays.emplace(std::string(name), QosDisplay{});
  else
    it->second = QosDisplay{};
}

void QosController::Locked::qos_remove_display(std::string_view name) {
  auto& displays = c_->state_.displays;
  if (auto it = displays.find(name); it != displays.end()) displays.erase(it);
}

void QosController::Locked::qos_set_display_vbr(std::string_view name, bool supported) {
  auto& displays = c_->state_.displays;
  if (auto it = displays.find(name); it != displays.end())
    it->second.quality_change_supported = supported;
}

void QosController::Locked::qos_set_bitrate(std::uint32_t kbps) { c_->state_.bitrate = kbps; }

std::chrono::nanoseconds QosController::Locked::qos_frame_interval() const {
  const auto fps = c_->state_.fps;
  // Also keeps a zero out of the division below.
  const std::uint32_t f = fps >= 1 && fps <= kMaxFps ? fps : kDefaultFps;
  // The single-precision interval, turned into nanoseconds without further rounding.
  const float seconds = 1.0f / static_cast<float>(f);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(seconds)));
}

float QosController::Locked::qos_current_ratio() {
  auto& ratio = c_->state_.ratio;
  // NaN fails both comparisons and is replaced as well. The value is written back so later steps
  // do not multiply a bad ratio.
  if (!(ratio >= kMinRatio && ratio <= kMaxRatio)) ratio = kInitialRatio;
  return ratio;
}

bool QosController::Locked::qos_any_recording() const {
  return std::ranges::any_of(c_->state_.users, [](const auto& u) { return u.second.recording; });
}

bool QosController::Locked::qos_vbr_active() const {
  const auto& s = c_->state_;
  // With no displays this is true whenever the option is on, which is why video_qos_update checks
  // for displays separately.
  return s.abr && std::ranges::all_of(
                      s.displays, [](const auto& d) { return d.second.quality_change_supported; });
}

TargetQuality QosController::Locked::qos_target_quality() const {
  const std::pair<std::int64_t, TargetQuality>* newest = nullptr;
  for (const auto& [id, user] : c_->state_.users) {
    // The strict comparison leaves equal stamps with the lowest id, since the map is walked in id
    // order.
    if (user.quality && (!newest || user.quality->first > newest->first)) newest = &*user.quality;
  }
  return newest ? newest->second : TargetQuality::balanced();
}

void QosController::Locked::qos_second_tick(std::string_view name, std::uint64_t frames) {
  auto& s = c_->state_;
  // Counted before the step below so that these frames help decide whether the screen is dynamic.
  if (auto it = s.displays.find(name); it != s.displays.end()) it->second.send_counter += frames;
  qos_recompute_fps();
  if (qos_vbr_active()) {
    if (whole_seconds(s.last_ratio_adjust, c_->clock_.now()) >= 3) {
      // The counters run since they were last cleared, not for one second: six frames on a single
      // display over the whole wait are enough.
      const bool dynamic =
          std::ranges::any_of(s.displays, [](const auto& d) { return d.second.send_counter >= 6; });
      qos_adjust_ratio(dynamic);
    }
  } else {
    // Undoes earlier cuts, since a ratio the encoders cannot follow must not stay lowered.
    s.ratio = qos_target_quality().target_ratio();
  }
}

void QosController::Locked::qos_recompute_fps() {
  auto& s = c_->state_;
  if (s.users.empty()) {
    s.fps = kNoUsersFps;
    return;
  }
  const auto now = c_->clock_.now();
  std::uint32_t cap = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t f = std::numeric_limits<std::uint32_t>::max();
  bool fresh = false;
  for (const auto& [id, user] : s.users) {
    // Rates and caps are minimised separately. Users at 40 with cap 60 and at 25 with cap 20 give
    // rate 25 and cap 20, so everyone runs at 20.
    cap = std::min(cap, qos_user_fps_cap(user));
    f = std::min(f, user.fps.value_or(kNoUsersFps));
    // A join time ahead of the clock counts as fresh, because the subtraction would be negative.
    if (now < user.joined_at || now - user.joined_at < std::chrono::seconds(1)) fresh = true;
  }
  cap = std::max<std::uint32_t>(cap, 1);
  // One newcomer holds the shared rate to 15 for all users during its first second.
  if (fresh) f = std::min(f, kNoUsersFps);
  s.fps = f == 0 ? 1 : std::min(f, cap);
}

float QosController::Locked::qos_ratio_floor() const {
  const auto& s = c_->state_;
  const auto target = qos_target_quality();
  if (s.bitrate == 0) return target.lowest_ratio();
  // The ratio at which the encoder would give 1000 kbit/s if its rate scaled with the ratio: 1.0
  // at 4000 kbit/s gives 0.25. A high bit rate therefore lets the ratio sink further.
  const float r1 = std::max(s.ratio * 1000.0f / static_cast<float>(s.bitrate), 0.1f);
  switch (target.kind) {
    case TargetQuality::Kind::kBest:
      return r1 >= 0.6f ? 0.6f : std::max(r1, 0.2f);
    case TargetQuality::Kind::kBalanced:
      return std::min(0.335f, r1);
    case TargetQuality::Kind::kLow:
    case TargetQuality::Kind::kCustom:
      return 0.1f;
  }
  return 0.1f;
}

// Any congested user leads to a cut, and the strongest factor wins. Without congestion the ratio
// holds on a still screen and rises on a dynamic one, faster the lower the worst delay.
void QosController::Locked::qos_adjust_ratio(bool dynamic_screen) {
  auto& s = c_->state_;
  if (!qos_vbr_active() || s.users.empty()) return;

  std::uint32_t max_delay = 0;
  bool any_congested = false;
  float factor = 1.0f;
  for (const auto& [id, user] : s.users) {
    const auto avg = qos_avg_delay(user);
    max_delay = std::max(max_delay, avg);
    if (congested(user)) {
      factor = any_congested ? std::min(factor, congestion_factor(avg, user.bad))
                             : congestion_factor(avg, user.bad);
      any_congested = true;
    }
  }

  float v = s.ratio;
  if (any_congested) {
    v = s.ratio * factor;
  } else {
    if (max_delay >= 150) {
      // Leaves last_ratio_adjust alone, so the next tick tries again without a new wait.
      for (auto& [name, display] : s.displays) display.send_counter = 0;
      return;
    }
    if (dynamic_screen) {
      if (max_delay < 50)
        v = s.ratio * 1.15f;
      else if (max_delay < 100)
        v = s.ratio * 1.1f;
      else
        v = s.ratio * 1.05f;
    }
  }

  // At most 150 kbit/s more per step.
  if (s.bitrate > 0) {
    const float bitrate = static_cast<float>(s.bitrate);
    // At 2000 kbit/s and ratio 0.67 the limit is 2150 * 0.67 / 2000 = 0.72025. It applies from
    // ratio 0.5 up and never weakens a cut, which is already below it.
    const float a = (bitrate + 150.0f) * s.ratio / bitrate;
    if (s.ratio >= 0.5f && s.ratio < a) v = std::min(v, a);
  }

  const float floor = qos_ratio_floor();
  const float target = qos_target_quality().target_ratio();
  // The target is applied last, so the ratio never ends above what was asked for.
  const float next = std::min(std::max(v, floor), target);

  if (any_congested) {
    for (auto& [id, user] : s.users) {
      // Must run while s.ratio still holds the old value. Age 0 gives a real cut time to work; age
      // 2 says the floor stopped it, so video_qos_update may lower the frame rate instead. An age
      // already running is not restarted.
      if (congested(user) && !user.ratio_cut_age)
        user.ratio_cut_age = static_cast<std::uint8_t>(next < s.ratio ? 0 : 2);
    }
  }
  s.ratio = next;
  for (auto& [name, display] : s.displays) display.send_counter = 0;
  s.last_ratio_adjust = c_->clock_.now();
}

// ---- probe delays ----

void QosController::Locked::video_qos_update(std::int32_t conn_id, std::uint32_t delay_ms) {
  auto& s = c_->state_;
  // A higher quality target accepts a lower minimum rate: 8 for best, 10 for balanced, 12 for low.
  const float target = qos_target_quality().target_ratio();
  std::uint32_t min_fps = 12;
  std::uint32_t normal_fps = 24;
  if (target >= 1.5f) {
    min_fps = 8;
    normal_fps = 16;
  } else if (target >= 0.67f) {
    min_fps = 10;
    normal_fps = 20;
  }
  // Dividing this by the delay gives the long-delay rate: balanced has 1500, so 400 ms gives 3.
  const std::uint32_t budget = min_fps * 150;
  const bool can_reduce =
      qos_vbr_active() && !s.displays.empty() && s.ratio > qos_ratio_floor() * 1.02f;

  auto it = s.users.find(conn_id);
  if (it == s.users.end()) {
    // The shared rate also depends on time, through the one-second hold on newcomers, so it is
    // refreshed anyway.
    qos_recompute_fps();
    return;
  }
  QosUser& u = it->second;

  const std::uint32_t d = std::max<std::uint32_t>(delay_ms, 10);
  u.missed_replies = 0;
  const bool braked = u.braked_fps.has_value();
  u.braked_fps.reset();
  // Taken before the new sample and baseline, so it can show below whether the delay is falling.
  const std::uint32_t old_avg = qos_avg_delay(u);

  // The baseline: the lowest delay, allowed to creep up while the window's minimum is stable.
  if (!braked) {
    // The first answer after an overdue report measures the stall, so it stays out of the
    // baseline.
    push_bounded(u.base_samples, d, kBaseSamples);
    u.base = u.base ? std::min(*u.base, d) : d;
    if (u.base_samples.size() == kBaseSamples) {
      // Compares the older ten samples with the newer ten. Minima 90 and 96 over a baseline of 80
      // move it up by (90 - 80) / 2 to 85; a newer minimum of 101 is no longer stable and leaves
      // it.
      const auto mid = u.base_samples.begin() + kBaseSamples / 2;
      const std::uint32_t m1 = *std::min_element(u.base_samples.begin(), mid);
      const std::uint32_t m2 = *std::min_element(mid, u.base_samples.end());
      const std::uint32_t w = std::min(m1, m2);
      if (m2 <= m1 + 10 && w > *u.base)
        *u.base += std::clamp<std::uint32_t>((w - *u.base) / 2, 1, 50);
    }
  }

  push_bounded(u.recent_delays, d, kRecentDelays);
  const std::uint32_t avg = qos_avg_delay(u);
  const std::uint32_t avg1 = std::max<std::uint32_t>(avg, 10);
  const std::uint32_t cap = qos_user_fps_cap(u);
  const std::uint32_t cur = current_fps(u, cap);

  // The candidate from the delay alone.
  std::uint32_t f = cur;
  if (avg < 150) {
    if (avg < 50) {
      u.fast_streak += 1;
      std::uint32_t step = 0;
      if (u.fast_streak < 3) {
        step = cur < normal_fps ? 1 : 0;
      } else {
        // Every third fast sample adds 5; the ones between add 1 while below normal_fps.
        u.fast_streak = 0;
        step = 5;
      }
      f = cur + step;
    } else if (avg < 100) {
      f = avg1 < old_avg && cur < normal_fps ? cur + 1 : cur;
    }
    f = std::max(f, min_fps);
    u.steady_count += 1;
    if (u.steady_count >= 3) {
      u.steady_count = 0;
      f += 1;
    }
    if (avg >= 51) u.fast_streak = 0;
  } else {
    // The current rate scaled by 150 / avg1 and rounded up. At 20 fps with minimum 10, 180 ms
    // gives 17, and 250 ms gives 12, which the next branch holds to 10.
    const std::uint32_t q =
        to_u32_saturating(std::ceil(static_cast<float>(cur) / (static_cast<float>(avg1) / 150.0f)));
    if (avg < 200)
      f = std::max(q, min_fps);
    else if (avg < 300)
      f = std::min(q, min_fps);
    else if (avg < 600)
      f = budget / avg1;
    else
      f = std::min(q, budget / avg1);
    u.steady_count = 0;
    u.fast_streak = 0;
  }

  // The outcome is the bound a cut may not pass, not the new rate. While the ratio can still drop
  // it stays at min_fps or above.
  const std::uint32_t f2 = can_reduce ? std::max(f, min_fps) : f;
  const std::uint32_t f3 = std::max(f2, std::min<std::uint32_t>(cap, 5));

  // Judged on this one sample, while the candidate above uses the average of two.
  const std::uint32_t excess = u.base ? (d > *u.base ? d - *u.base : 0) : d;
  if (u.restored) u.since_restore = saturating_inc(u.since_restore);

  // Saved before the branches clear or advance the age: a ratio cut is requested only if none was
  // pending when the sample came in.
  const auto cut_age_before = u.ratio_cut_age;
  std::uint32_t x = cur;
  if (excess < 150) {
    u.bad = 0;
    u.bad_streak = 0;
    u.ratio_cut_age.reset();
    const std::uint32_t g = u.good + 1;
    u.good = std::min<std::uint32_t>(g, 3);
    // A tenth, or 1 below 20 fps: 10 becomes 11.
    x = cur + (cur / 10 >= 2 ? cur / 10 : 1);
    if (u.fps_before_cut && *u.fps_before_cut > cur) {
      // The second good sample in a row returns straight to the rate before the cut.
      if (g >= 2) {
        x = std::max(f3, *u.fps_before_cut);
        u.fps_before_cut.reset();
        u.restored = true;
        u.since_restore = 0;
      }
    } else if (g >= 3) {
      x = std::max(cur + (cur / 5 >= 3 ? cur / 5 : 2), f3);
      u.fps_before_cut.reset();
    }
  } else {
    const std::uint32_t b = u.bad + 1;
    u.bad = std::min<std::uint32_t>(b, 3);
    const std::uint32_t streak = u.bad_streak + 1u;
    u.bad_streak = static_cast<std::uint8_t>(std::min<std::uint32_t>(streak, 3));
    if (u.ratio_cut_age)
      u.ratio_cut_age = static_cast<std::uint8_t>(std::min(*u.ratio_cut_age + 1, 2));
    const bool severe = excess >= 600 && u.restored && u.since_restore < 6;
    // Trouble soon after a restore lowers the level to return to.
    if (u.restored && u.since_restore <= 5 && (b >= 3 || severe)) {
      // 20 becomes 15, so a rate that failed once is not tried again at full height.
      u.fps_before_cut = cur - cur / 4;
      u.restored = false;
    }
    std::uint32_t divisor = 0;
    if (f3 >= cur || braked) {
      // Either the delay allows the present rate or the overdue report has already lowered it.
      x = cur;
    } else if (excess >= 1000 || severe) {
      divisor = 2;
    } else if (streak >= 3 && (!can_reduce || (cut_age_before && *u.ratio_cut_age > 1))) {
      // A fifth comes off after three bad samples, but only if the ratio cannot drop or its cut
      // has aged to 2.
      divisor = 5;
    }
    if (divisor != 0) {
      u.good = 0;
      u.bad_streak = 0;
      u.ramp = QosUser::kRampOff;
      // Successive cuts keep the first level, so recovery returns to the rate before the trouble.
      if (!u.fps_before_cut) u.fps_before_cut = cur;
      const std::uint32_t drop = std::max<std::uint32_t>(cur / divisor, 1);
      x = std::max(cur > drop ? cur - drop : 0, f3);
    }
  }

  // Slow start: the rate doubles on every second clean sample until it reaches the cap.
  if (u.ramp != QosUser::kRampOff) {
    if (excess >= 50 || braked || cur >= cap) {
      u.ramp = QosUser::kRampOff;
    } else {
      const std::uint8_t old = u.ramp;
      u.ramp = static_cast<std::uint8_t>(old + 1);
      // From 15 the first sample gives 16 and sets ramp to 1; the second doubles to 32, held to a
      // cap of 30, and ends the ramp.
      if (old != 0) {
        const std::uint32_t n = std::max(2 * cur, x);
        x = std::min(n, cap);
        u.ramp = n >= cap ? QosUser::kRampOff : 0;
      }
    }
  }

  const bool reduce_bitrate = can_reduce && u.bad >= 2 && !cut_age_before;
  u.fps = x == 0 ? 1 : std::min(x, cap);
  LOG_TRACE(kVideoQosTarget,
            "qos_trace t={} id={} delay={} base={} excess={} avg={} bad={} good={} braked={} "
            "fps={} ratio={:.3} reduce_bitrate={}",
            wall_ms(c_->clock_), conn_id, d, u.base.value_or(0), excess, avg1, u.bad, u.good,
            braked, *u.fps, s.ratio, reduce_bitrate);
  qos_recompute_fps();
  // If the wait is not over, no age is set, so the next bad sample asks again.
  if (reduce_bitrate && whole_seconds(s.last_ratio_adjust, c_->clock_.now()) >= 3)
    qos_adjust_ratio(false);
}

void QosController::Locked::qos_reply_overdue(std::int32_t conn_id, std::uint64_t elapsed_ms) {
  if (elapsed_ms <= kOverdueAfterMs) return;
  auto it = c_->state_.users.find(conn_id);
  if (it == c_->state_.users.end()) return;
  QosUser& u = it->second;

  u.missed_replies = saturating_inc(u.missed_replies);
  push_bounded(u.recent_delays, static_cast<std::uint32_t>(elapsed_ms), kRecentDelays);
  const std::uint32_t cap = qos_user_fps_cap(u);
  if (!u.braked_fps) {
    // Later reports for the same silence halve from this remembered rate, not from one already
    // halved.
    const std::uint32_t h = current_fps(u, cap);
    u.braked_fps = h;
    u.good = 0;
    u.bad_streak = 0;
    u.ramp = QosUser::kRampOff;
    if (!u.fps_before_cut) u.fps_before_cut = h;
  }
  const std::uint32_t v = *u.braked_fps;
  // Halved once per further second, at most five times.
  const std::uint64_t seconds = elapsed_ms / 1000;
  // From 24, waits of 2500, 3500 and 4500 ms shift by 1, 2 and 3, giving 12, 6 and 3; the last is
  // raised to 5 below.
  const std::uint64_t k = std::min<std::uint64_t>(seconds > 0 ? seconds - 1 : 0, 5);
  std::uint32_t r = v >> k;
  if (r < std::min<std::uint32_t>(cap, 5)) r = 5;
  // Brings the 5 back under a lower cap, such as 3.
  r = std::min(r, cap);
  // Never raises a rate that is already lower.
  u.fps = std::min(u.fps.value_or(v), r);
  LOG_TRACE(kVideoQosTarget, "qos_trace t={} id={} timeout={} fps={}", wall_ms(c_->clock_), conn_id,
            elapsed_ms, *u.fps);
  qos_recompute_fps();
}

}  // namespace libquorvane::server::video_qos

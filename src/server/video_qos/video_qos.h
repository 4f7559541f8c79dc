#pragma once

// Video quality control: one process-wide controller decides the frame rate every video service
// uses and the quality ratio on the encoders' base bit rate, from the peers' wishes, the echo
// times of each connection's delay probe and what the video services report.
//
// Every operation runs under the controller's one lock: take it with `lock()` and call the
// operations on the `Locked` view, for one operation or several in a row (a video service's loop
// pass). No operation waits for another thread while the lock is held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"

namespace libquorvane::server::video_qos {

inline constexpr std::string_view kVideoQosTarget = "libquorvane::server::video_qos";

// The quality a peer asked for, with its target ratio.
struct TargetQuality {
  enum class Kind { kBest, kBalanced, kLow, kCustom };
  Kind kind = Kind::kBalanced;
  // Only for kCustom: 0.2 to 40.
  float custom_ratio = 0.0f;

  static TargetQuality best() { return {Kind::kBest, 0.0f}; }
  static TargetQuality balanced() { return {Kind::kBalanced, 0.0f}; }
  static TargetQuality low() { return {Kind::kLow, 0.0f}; }
  // The ratio held to 0.2..40.
  static TargetQuality custom(float ratio);

  // Best 1.5, balanced 0.67, low 0.5, custom its own.
  float target_ratio() const;
  // The lowest ratio while no encoder has reported a bit rate: 0.6, 0.335, 0.1, 0.1.
  float lowest_ratio() const;
  bool operator==(const TargetQuality&) const = default;
};

// A peer's image-quality value: 2 low, 3 balanced, 4 best; any other value v a custom ratio of
// ((v >> 8) & 0xFFF) * 2 / 100, held to 0.2..40.
TargetQuality target_quality_of_value(std::int32_t value);

// One video service's entry.
struct QosDisplay {
  std::uint64_t send_counter = 0;
  bool quality_change_supported = false;
};

// One connection that receives video.
struct QosUser {
  std::deque<std::uint32_t> recent_delays;  // at most 2, oldest first
  std::deque<std::uint32_t> base_samples;   // at most 20, oldest first
  std::optional<std::uint32_t> base;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> fps_before_cut;
  std::optional<std::uint32_t> braked_fps;
  std::uint32_t fast_streak = 0;
  std::uint32_t steady_count = 0;
  std::uint32_t bad = 0;                      // 0..3
  std::uint32_t good = 0;                     // 0..3
  std::optional<std::uint8_t> ratio_cut_age;  // 0..2
  bool restored = false;
  std::uint8_t since_restore = 0;   // saturating
  std::uint8_t missed_replies = 0;  // saturating
  std::uint8_t bad_streak = 0;      // 0..3
  std::uint8_t ramp = 0;            // slow start: 0 or 1 while on, kRampOff when off
  std::optional<std::uint32_t> auto_adjust_fps;
  std::optional<std::uint32_t> custom_fps;
  // When the quality was asked for (wall-clock ms since the UNIX epoch) and what.
  std::optional<std::pair<std::int64_t, TargetQuality>> quality;
  std::chrono::steady_clock::time_point joined_at;
  bool recording = false;

  static constexpr std::uint8_t kRampOff = 255;
};

// The controller's records, as the operations see them under the lock.
struct QosState {
  std::chrono::steady_clock::time_point last_ratio_adjust;
  std::map<std::int32_t, QosUser> users;
  std::map<std::string, QosDisplay, std::less<>> displays;
  std::uint32_t fps = 30;
  float ratio = 0.67f;
  std::uint32_t bitrate = 0;  // kbit/s, 0 until an encoder reports
  bool abr = true;
};

class QosController {
 public:
  // Reads a configuration option ("" when unset).
  using OptionReader = std::function<std::string(std::string_view key)>;

  QosController(const base::Clock& clock, OptionReader options);
  QosController(const QosController&) = delete;
  QosController& operator=(const QosController&) = delete;

  // The controller under its lock, for as long as the view lives.
  class Locked {
   public:
    // Per-connection entries (the connection's tasks).

    // Inserts a fresh user (replacing one with that id) and re-reads "enable-abr": "N" turns
    // the adaptive ratio off, anything else on.
    void qos_add_user(std::int32_t conn_id);
    // Removes the user; the frame rate is recomputed while users remain, and the controller
    // returns to its initial values once none is left.
    void qos_remove_user(std::int32_t conn_id);
    // The peer's image-quality value (see target_quality_of_value), stamped with the wall clock.
    void qos_set_image_quality(std::int32_t conn_id, std::int32_t value);
    // The same with the quality and its stamp (wall-clock ms) already worked out. Either way the
    // newest request of all users sets the ratio at once.
    void qos_set_target_quality(std::int32_t conn_id, TargetQuality quality, std::int64_t stamp_ms);
    // Stored only when 1 <= fps <= 120 and the user exists.
    void qos_set_custom_fps(std::int32_t conn_id, std::int32_t fps);
    void qos_set_auto_adjust_fps(std::int32_t conn_id, std::uint32_t fps);
    void qos_set_recording(std::int32_t conn_id, bool on);
    // An answered delay probe: its echo time in whole milliseconds.
    void video_qos_update(std::int32_t conn_id, std::uint32_t delay_ms);
    // The connection's last probe is still unanswered after `elapsed_ms`; nothing happens up to
    // 2000 ms.
    void qos_reply_overdue(std::int32_t conn_id, std::uint64_t elapsed_ms);
    // The bit rate the last reporting encoder gave (kbit/s, 0 when none): the target bit rate of
    // every delay probe.
    std::uint32_t bitrate() const;

    // The video services' operations.

    // Inserts or resets the entry of that service name (no frames, no quality change).
    void qos_add_display(std::string_view name);
    void qos_remove_display(std::string_view name);
    void qos_set_display_vbr(std::string_view name, bool supported);
    void qos_set_bitrate(std::uint32_t kbps);
    // 1/fps seconds (fps outside 1..120 counts as 30).
    std::chrono::nanoseconds qos_frame_interval() const;
    // The ratio, reset to 0.67 first when outside 0.1..40.
    float qos_current_ratio();
    bool qos_any_recording() const;
    // The adaptive ratio is on and every registered display can change quality while running.
    bool qos_vbr_active() const;
    // The quality asked for last among the users; balanced when none asked.
    TargetQuality qos_target_quality() const;
    // A service's frames since its previous tick, more than a second ago: counts them,
    // recomputes the frame rate and adjusts (or resets) the ratio.
    void qos_second_tick(std::string_view name, std::uint64_t frames);
    // The shared frame rate from every user's own rate and caps.
    void qos_recompute_fps();
    // Moves the ratio by the users' delays and congestion.
    void qos_adjust_ratio(bool dynamic_screen);
    // The lowest ratio qos_adjust_ratio may set.
    float qos_ratio_floor() const;

    // The records themselves (read by tests, which also set them up).
    QosState& state() { return c_->state_; }
    const QosState& state() const { return c_->state_; }

   private:
    friend class QosController;
    explicit Locked(QosController& c) : guard_(c.mutex_), c_(&c) {}
    std::unique_lock<std::mutex> guard_;
    QosController* c_;
  };

  Locked lock() { return Locked(*this); }

 private:
  friend class Locked;
  const base::Clock& clock_;
  OptionReader options_;
  std::mutex mutex_;
  QosState state_;
};

// A user's frame-rate cap: its custom fps (30 when absent) lowered by its automatic limit, held
// to 1..120.
std::uint32_t qos_user_fps_cap(const QosUser& user);
// The user's average recent delay above its baseline (150 without samples).
std::uint32_t qos_avg_delay(const QosUser& user);

}  // namespace libquorvane::server::video_qos

#pragma once

// The static refresh of a video service run: while the screen stands still the capturer reports
// "would block" and nothing new is encoded, so the last picture the viewers got stays at the
// quality the rate control gave it. The refresh encodes the last converted image again, a
// bounded number of times per image and at a bounded pace, so that a still screen sharpens.
//
// The loop drives it:
//   StaticRefresh refresh(outlet, setup.recorder, display, width, height, camera,
//                         setup.codec_format);
//   new image:   refresh.reset(); ...encode and deliver...; refresh.note_sent(receivers,
//   no_output); repeat:      refresh.note_repeat(receivers); would block: if (auto r =
//   refresh.try_refresh(spf, ratio, yuv, *setup.encoder, ms, now);
//                    !r) return r;   // only "SWITCH"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/pixora/src/common/codec.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "proto/message.pb.h"
#include "src/server/service/service.h"
#include "src/server/video_service/encoder_setup.h"

namespace libquorvane::server::video_service {

// Where a refreshed frame goes: the run's service and its frame-fetch bookkeeping.
class RefreshOutlet {
 public:
  virtual ~RefreshOutlet() = default;
  // Takes waiting newcomers in; fails with "SWITCH" when established subscribers exist beside
  // them (the run is rebuilt so that the newcomers start with a key frame).
  virtual base::Result<void> take_new_subscribers() = 0;
  // Hands the message to every subscriber; the ids it went to.
  virtual service::ConnectionIds fan_out(vqz::Message message) = 0;
  // The frame went to `receivers` at `now` (the fetch controller's record).
  virtual void frame_sent(std::chrono::steady_clock::time_point now,
                          const service::ConnectionIds& receivers) = 0;
};

// The outlet over a plain service; `frame_sent` forwards to the run's fetch controller.
class ServiceRefreshOutlet final : public RefreshOutlet {
 public:
  using FrameSent =
      std::function<void(std::chrono::steady_clock::time_point, const service::ConnectionIds&)>;
  ServiceRefreshOutlet(service::PlainServiceHandle service, FrameSent on_frame_sent)
      : service_(std::move(service)), on_frame_sent_(std::move(on_frame_sent)) {}

  base::Result<void> take_new_subscribers() override;
  service::ConnectionIds fan_out(vqz::Message message) override;
  void frame_sent(std::chrono::steady_clock::time_point now,
                  const service::ConnectionIds& receivers) override;

 private:
  service::PlainServiceHandle service_;
  FrameSent on_frame_sent_;
};

// The two log gates of refresh failures (no output, other errors), 60 s each. Shared by every
// video service of the process; tests hand in their own over a fake clock.
struct RefreshLogGates {
  explicit RefreshLogGates(const base::Clock& clock = base::system_clock())
      : no_output(std::chrono::seconds(60), clock), failed(std::chrono::seconds(60), clock) {}
  vqz_common::runtime::RateLimitGate no_output;
  vqz_common::runtime::RateLimitGate failed;
};

// How many refreshes one still image may get with `codec` at quality `ratio` (the bounds are
// compared as floats: 0.67 is the float nearest to it).
std::uint32_t refresh_limit_for(pixora::common::CodecFormat codec, float ratio);

class StaticRefresh {
 public:
  StaticRefresh(RefreshOutlet& outlet, std::shared_ptr<SharedRecorder> recorder,
                std::int32_t display, std::size_t width, std::size_t height, bool camera,
                pixora::common::CodecFormat codec, const base::Clock& clock,
                RefreshLogGates& gates);

  // A new image arrived (before it is encoded): nothing is armed, the counts start again. The
  // error streak is kept.
  void reset();
  // The new image was encoded and delivered to `receivers`; `no_output` when the encoder gave
  // nothing for it.
  void note_sent(const service::ConnectionIds& receivers, bool no_output);
  // The last image was encoded again by the loop (a repeat) and went to `receivers`.
  void note_repeat(const service::ConnectionIds& receivers);

  // Called after every "would block": encodes `yuv` (the loop's last converted image, maybe
  // empty) once more when the image is armed, under its limit and the pace allows it. Encode
  // failures are counted and logged, never returned; the only error is "SWITCH".
  base::Result<void> try_refresh(std::chrono::nanoseconds spf, float ratio,
                                 std::span<const std::uint8_t> yuv,
                                 pixora::common::VideoEncoder& encoder, std::int64_t ms,
                                 std::chrono::steady_clock::time_point now);

  std::uint32_t refresh_count() const { return refresh_count_; }
  std::uint32_t refresh_limit() const { return refresh_limit_; }
  std::uint32_t failures() const { return failures_; }
  std::uint32_t error_streak() const { return error_streak_; }
  bool armed() const { return armed_; }

 private:
  bool is_vpx() const;

  RefreshOutlet& outlet_;
  std::shared_ptr<SharedRecorder> recorder_;
  const std::int32_t display_;
  const std::size_t width_;
  const std::size_t height_;
  const bool camera_;
  const pixora::common::CodecFormat codec_;
  const base::Clock& clock_;
  RefreshLogGates& gates_;
  std::chrono::steady_clock::time_point last_send_;
  std::uint32_t refresh_count_ = 0;
  std::uint32_t refresh_limit_ = 0;
  std::uint32_t failures_ = 0;
  std::uint32_t error_streak_ = 0;
  bool armed_ = false;
};

}  // namespace libquorvane::server::video_service

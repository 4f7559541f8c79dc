#include "src/server/video_service/static_refresh.h"

#include <algorithm>
#include <utility>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::video_service {

namespace {

constexpr std::string_view kLogTarget = "libquorvane::server::video_service::static_refresh";

using pixora::common::CodecFormat;

// A frame interval below this (faster than 30 fps) is paced as 30 fps.
constexpr std::chrono::nanoseconds kShortestRefreshSpf{33'333'333};
constexpr std::chrono::nanoseconds kVpxRefreshSpacing = std::chrono::milliseconds(100);
constexpr std::uint32_t kFailureCap = 100;
constexpr std::uint32_t kErrorStreakCap = 3;

}  // namespace

base::Result<void> ServiceRefreshOutlet::take_new_subscribers() {
  auto& record = service_.record();
  if (!record.has_pending()) return {};
  const bool established = record.has_established();
  // Without a hook the newcomers are only merged; the log line and the merge are the snapshot's.
  auto merged = service_.snapshot({});
  if (!merged) return merged;
  if (established) return std::unexpected(service::switch_marker());
  return {};
}

service::ConnectionIds ServiceRefreshOutlet::fan_out(vqz::Message message) {
  return service_.send_video_frame(std::move(message));
}

void ServiceRefreshOutlet::frame_sent(std::chrono::steady_clock::time_point now,
                                      const service::ConnectionIds& receivers) {
  if (on_frame_sent_) on_frame_sent_(now, receivers);
}

std::uint32_t refresh_limit_for(CodecFormat codec, float ratio) {
  // Columns: ratio >= 1.5, [0.67, 1.5), [0.5, 0.67), below 0.5.
  const int column = ratio >= 1.5f ? 0 : ratio >= 0.67f ? 1 : ratio >= 0.5f ? 2 : 3;
  static constexpr std::uint32_t kVp8[] = {30, 20, 20, 20};
  static constexpr std::uint32_t kVp9[] = {20, 20, 20, 40};
  static constexpr std::uint32_t kH26x[] = {30, 60, 60, 90};
  switch (codec) {
    case CodecFormat::kVP8:
      return kVp8[column];
    case CodecFormat::kVP9:
      return kVp9[column];
    case CodecFormat::kH264:
    case CodecFormat::kH265:
      return kH26x[column];
    case CodecFormat::kAV1:
    case CodecFormat::kUnknown:
      return 0;
  }
  return 0;
}

StaticRefresh::StaticRefresh(RefreshOutlet& outlet, std::shared_ptr<SharedRecorder> recorder,
                             std::int32_t display, std::size_t width, std::size_t height,
                             bool camera, CodecFormat codec, const base::Clock& clock,
                             RefreshLogGates& gates)
    : outlet_(outlet),
      recorder_(std::move(recorder)),
      display_(display),
      width_(width),
      height_(height),
      camera_(camera),
      codec_(codec),
      clock_(clock),
      gates_(gates),
      last_send_(clock.now()) {}

bool StaticRefresh::is_vpx() const {
  return codec_ == CodecFormat::kVP8 || codec_ == CodecFormat::kVP9;
}

void StaticRefresh::reset() {
  armed_ = false;
  refresh_count_ = 0;
  refresh_limit_ = 0;
  failures_ = 0;
}

void StaticRefresh::note_sent(const service::ConnectionIds& receivers, bool no_output) {
  last_send_ = clock_.now();
  if (!receivers.empty()) {
    armed_ = true;
    error_streak_ = 0;
  } else if (is_vpx() && no_output) {
    // Rate control dropped the frame: the viewers still hold an older, coarser picture.
    armed_ = true;
    error_streak_ = 0;
  }
}

void StaticRefresh::note_repeat(const service::ConnectionIds& receivers) {
  last_send_ = clock_.now();
  if (!receivers.empty()) {
    armed_ = true;
    error_streak_ = 0;
  }
}

base::Result<void> StaticRefresh::try_refresh(std::chrono::nanoseconds spf, float ratio,
                                              std::span<const std::uint8_t> yuv,
                                              pixora::common::VideoEncoder& encoder,
                                              std::int64_t ms,
                                              std::chrono::steady_clock::time_point now) {
  refresh_limit_ = std::max(refresh_limit_, refresh_limit_for(codec_, ratio));

  const bool h26x_or_unknown = codec_ == CodecFormat::kH264 || codec_ == CodecFormat::kH265 ||
                               codec_ == CodecFormat::kUnknown;
  if (camera_ || codec_ == CodecFormat::kAV1 || !armed_ ||
      (h26x_or_unknown && error_streak_ >= kErrorStreakCap) || failures_ >= kFailureCap ||
      refresh_count_ >= refresh_limit_) {
    return {};
  }

  std::chrono::nanoseconds interval = std::max(spf, kShortestRefreshSpf);
  if (is_vpx() || (failures_ == 0 && refresh_count_ == 0)) {
    interval = std::max(interval, std::chrono::nanoseconds(kVpxRefreshSpacing));
  }
  if (yuv.empty() || now - last_send_ < interval) return {};

  if (auto taken = outlet_.take_new_subscribers(); !taken) return taken;

  auto encoded = encoder.encode_to_video_frame(pixora::common::EncodeInput::from_yuv(yuv), ms);
  last_send_ = is_vpx() ? clock_.now() : now;

  if (encoded) {
    if (encoded->union_case() == vqz::VideoFrame::UnionCase::kNone) {
      ++failures_;
      return {};
    }
    ++refresh_count_;
    error_streak_ = 0;
    vqz::Message message;
    vqz::VideoFrame frame = std::move(*encoded);
    frame.display = display_;
    message.set_video_frame(std::move(frame));
    if (recorder_) {
      std::lock_guard lock(recorder_->mutex);
      if (recorder_->recorder) {
        pixora::common::recorder_write_message(*recorder_->recorder, message, width_, height_);
      }
    }
    const service::ConnectionIds receivers = outlet_.fan_out(std::move(message));
    outlet_.frame_sent(now, receivers);
    return {};
  }

  ++failures_;
  ++error_streak_;
  const base::Error& error = encoded.error();
  if (error.message() == pixora::common::kVpxNoOutput) {
    if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(gates_.no_output); opened) {
      if (repeats <= 1) {
        LOG_TRACE(kLogTarget, "static refresh produced no output: {}", error.message());
      } else {
        LOG_TRACE(kLogTarget, "static refresh produced no output: {} (x{})", error.message(),
                  repeats);
      }
    }
  } else if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(gates_.failed);
             opened) {
    if (repeats <= 1) {
      LOG_DEBUG(kLogTarget, "static refresh failed ({}): {}", error_streak_, error.message());
    } else {
      LOG_DEBUG(kLogTarget, "static refresh failed ({}): {} (x{})", error_streak_, error.message(),
                repeats);
    }
  }
  return {};
}

}  // namespace libquorvane::server::video_service

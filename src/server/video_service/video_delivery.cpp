#include "src/server/video_service/video_delivery.h"

#include <utility>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::video_service {
namespace {

namespace pc = pixora::common;

base::Result<Delivery> switch_error() { return std::unexpected(service::switch_marker()); }

// Newcomers are taken in; beside established subscribers the run restarts, so that they start
// with a key frame. A run whose encoder has given nothing yet needs no restart: its first frame
// out is that key frame for everyone (a join that came with a codec change, whose switch made
// this run, would otherwise cost the viewers a second rebuild).
base::Result<void> take_new_subscribers(const VideoService& video, const DeliveryState& state) {
  auto& record = video.service.record();
  if (!record.has_pending()) return {};
  LOG_INFO(kVideoServiceTarget, "Call snapshot of {} service", record.name());
  const bool restart = record.has_established() && state.encoded;
  if (restart) LOG_INFO(kVideoServiceTarget, "switch due to new subscriber");
  record.merge_pending(record.arrivals_so_far());
  if (restart) return std::unexpected(service::switch_marker());
  return {};
}

}  // namespace

base::Result<Delivery> encode_and_deliver_frame(std::size_t index, const VideoService& service,
                                                std::span<const std::uint8_t> yuv, std::int64_t ms,
                                                pc::VideoEncoder& encoder, pc::CodecFormat format,
                                                const std::shared_ptr<SharedRecorder>& recorder,
                                                DeliveryState& state, pc::EncodeFailures& failures,
                                                std::size_t width, std::size_t height) {
  if (auto taken = take_new_subscribers(service, state); !taken)
    return std::unexpected(taken.error());
  const bool first = std::exchange(state.first_frame, false);
  base::Result<vqz::VideoFrame> encoded =
      encoder.encode_to_video_frame(pc::EncodeInput::from_yuv(yuv), ms);
  if (encoded) {
    state.encode_fail_count = 0;
    state.encoded = true;
    failures.record(nullptr, format);
    vqz::Message message;
    message.set_video_frame(std::move(*encoded));
    vqz::VideoFrame& frame = message.mut_video_frame();
    frame.display = static_cast<std::int32_t>(index);
    if (recorder && frame.union_case() != vqz::VideoFrame::UnionCase::kNone) {
      std::lock_guard lock(recorder->mutex);
      if (recorder->recorder) {
        // A recording that fails never holds the viewers up.
        (void)pc::recorder_write_frame(*recorder->recorder, frame, width, height);
      }
    }
    const service::ConnectionIds sent = service.service.send_video_frame(std::move(message));
    return Delivery{ConnectionIdSet(sent.begin(), sent.end()), false};
  }

  const base::Error& error = encoded.error();
  ++state.encode_fail_count;
  LOG_ERROR(kVideoServiceTarget, "encode fail: {}, times: {}", error.message(),
            state.encode_fail_count);
  if ((first && encoder.is_latency_free()) || state.encode_fail_count >= 3) {
    state.encode_fail_count = 0;
    if (encoder.is_hardware()) {
      encoder.disable();
      LOG_ERROR(kVideoServiceTarget, "switch due to encoding fails, first frame: {}, error: {}",
                first, error.message());
      return switch_error();
    }
  }
  if (error.message() == "ENCODE_NEED_SWITCH") {
    encoder.disable();
    LOG_ERROR(kVideoServiceTarget, "switch due to encoder need switch");
    return switch_error();
  }
  if (!encoder.is_hardware()) {
    // A software encoder that keeps failing is rebuilt once, then replaced by VP9; when VP9
    // keeps failing too the run ends with the reason.
    switch (failures.record(&error, format)) {
      case pc::EncodeFailures::Action::kGoOn:
        break;
      case pc::EncodeFailures::Action::kRebuild:
        LOG_ERROR(kVideoServiceTarget, "switch due to encoder keeps failing, rebuild: {}",
                  error.message());
        return switch_error();
      case pc::EncodeFailures::Action::kFallBackToVp9:
        LOG_ERROR(kVideoServiceTarget, "switch due to encoder keeps failing, fallback to VP9: {}",
                  error.message());
        state.fall_back_to_vp9 = true;
        return switch_error();
      case pc::EncodeFailures::Action::kEnd:
        return std::unexpected(failures.end_error());
    }
  }
  return Delivery{{}, error.message() == pc::kVpxNoOutput};
}

base::Result<void> privacy_switch_check(const VideoService& service, const CapturerInfo& info,
                                        std::int32_t current_owner,
                                        const std::function<void()>& display_check) {
  if (current_owner == info.privacy_mode_id) return {};
  if (current_owner != 0) {
    vqz::BackNotification notice;
    notice.set_privacy_mode_state(vqz::BackNotification_PrivacyModeState::PrvOnByOther);
    vqz::Misc misc;
    misc.set_back_notification(std::move(notice));
    vqz::Message message;
    message.set_misc(std::move(misc));
    service.service.send_except(std::move(message), current_owner);
  }
  LOG_INFO(kVideoServiceTarget, "switch due to privacy mode changed");
  if (display_check) display_check();
  return std::unexpected(service::switch_marker());
}

}  // namespace libquorvane::server::video_service

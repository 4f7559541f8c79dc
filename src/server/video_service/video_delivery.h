#pragma once

// The two steps a video service run takes for every captured frame: encoding it and handing it
// to the recorder and to every subscriber (newcomers first taken in, and the run restarted when
// they join established viewers, so that they start with a key frame), and the check that
// privacy mode has not changed hands since the capturer was made.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "libs/base/result.h"
#include "libs/pixora/src/common/codec.h"
#include "src/server/video_service/encoder_setup.h"
#include "src/server/video_service/video_registry.h"

namespace libquorvane::server::video_service {

inline constexpr std::string_view kVideoServiceTarget = "libquorvane::server::video_service";

// What a run's capture source is: its place and size on the desktop, how many displays (or
// cameras) there were and which one it serves, and who held privacy mode when it was made (0:
// nobody).
struct CapturerInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t ndisplay = 0;
  std::size_t current = 0;
  std::int32_t privacy_mode_id = 0;
  std::int32_t capturer_privacy_mode_id = 0;
};

// The run's encoding state, handed to every encode: consecutive failures, whether the next
// frame is the run's first, whether anything was encoded.
struct DeliveryState {
  std::uint32_t encode_fail_count = 0;
  bool first_frame = true;
  bool encoded = false;
  // Set when the run ends because the encoder keeps failing and VP9 is to replace it.
  bool fall_back_to_vp9 = false;
};

struct Delivery {
  ConnectionIdSet receivers;
  // The encoder took the frame and gave nothing (rate control dropped it).
  bool no_output = false;
};

// Encodes `yuv` (in the encoder's layout) with time stamp `ms` and delivers it: the recorder
// first, then every subscriber, all of them sharing one message. Fails with "SWITCH" when
// newcomers join established subscribers after the run's encoder gave its first frame (nothing
// is encoded then; before it they are taken in, that first frame being a key frame for
// everyone) and when the encoder must
// be replaced: a hardware encoder that failed on the first frame or three times, one that asks
// for it, and a software encoder whose failures `failures` counts up to a rebuild or a
// fall-back to VP9 (`state.fall_back_to_vp9`); when neither is left the run ends with
// `failures`' error. Other failures give an empty delivery.
base::Result<Delivery> encode_and_deliver_frame(
    std::size_t index, const VideoService& service, std::span<const std::uint8_t> yuv,
    std::int64_t ms, pixora::common::VideoEncoder& encoder, pixora::common::CodecFormat format,
    const std::shared_ptr<SharedRecorder>& recorder, DeliveryState& state,
    pixora::common::EncodeFailures& failures, std::size_t width, std::size_t height);

// Fails with "SWITCH" when `current_owner` (the connection holding privacy mode now, 0 for
// none) is not the one the capturer was made for: the other subscribers learn that privacy mode
// was taken by someone else, and `display_check` (the display-change check with a fresh display
// list) runs first.
base::Result<void> privacy_switch_check(const VideoService& service, const CapturerInfo& info,
                                        std::int32_t current_owner,
                                        const std::function<void()>& display_check);

}  // namespace libquorvane::server::video_service

#pragma once

// The AV1 encoder over libaom: real-time constant bit rate, tuned for screen content with the
// costly coding tools off; and the start-up self-test that decides whether this machine encodes
// AV1 fast enough for live use.

#include <aom/aom_encoder.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/pixora/src/common/codec.h"

namespace pixora::common {

// Writes our settings over the library's real-time defaults in `cfg`.
void aom_apply_settings(aom_codec_enc_cfg_t& cfg, const AomEncoderConfig& config, bool i444,
                        std::uint32_t threads);

// The controls applied after initialisation for a `width` × `height` encoder with `threads`
// threads, in order: (control id, value).
std::vector<std::pair<int, int>> aom_controls(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t threads);

class AomEncoder final : public VideoEncoder {
 public:
  AomEncoder(const AomEncoder&) = delete;
  AomEncoder& operator=(const AomEncoder&) = delete;
  ~AomEncoder() override;

  base::Result<vqz::VideoFrame> encode_to_video_frame(const EncodeInput& input,
                                                      std::int64_t ms) override;
  YuvLayout yuv_layout() const override { return layout_; }
  base::Result<void> set_quality(float ratio) override;
  std::uint32_t bitrate() const override;

  // Hands the buffer to libaom without collecting its output (the self-test's measure).
  base::Result<void> encode_only(std::span<const std::uint8_t> yuv, std::int64_t ms);

  const aom_codec_enc_cfg_t& config() const { return cfg_; }
  // The bytes an input buffer must hold: the end of the last plane's last row.
  std::size_t input_extent() const { return extent_; }

 private:
  friend base::Result<std::unique_ptr<AomEncoder>> aom_encoder_new(const EncoderConfig&, bool,
                                                                   std::uint32_t);
  AomEncoder() = default;

  aom_codec_ctx_t ctx_{};
  bool initialised_ = false;
  // The context keeps a pointer to this record, so it lives as long as the context.
  aom_codec_enc_cfg_t cfg_{};
  YuvLayout layout_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool i444_ = false;
  std::size_t extent_ = 0;
};

// Refuses a VPX config with "encoder type mismatch".
base::Result<std::unique_ptr<AomEncoder>> aom_encoder_new(
    const EncoderConfig& config, bool i444, std::uint32_t threads = encoder_thread_count());

// The steps the self-test times, as a seam: the real one encodes ten synthetic 1080p frames.
class Av1SelfTestProbe {
 public:
  virtual ~Av1SelfTestProbe() = default;
  // Builds the encoder; false when it cannot be built.
  virtual bool open() = 0;
  // Paints and converts frame `index`; false when the conversion fails.
  virtual bool prepare(int index) = 0;
  // Encodes the prepared frame with time stamp `ms`; false when the encode fails.
  virtual bool encode(std::int64_t ms) = 0;
};

// The probe that paints a moving 300×300 square of noisy grey into a black 1920×1080 frame and
// encodes it with a 1080p AV1 encoder.
std::unique_ptr<Av1SelfTestProbe> real_av1_self_test_probe();

// "Y" when the key frame took under 90 ms and the following nine frames under 30 ms on
// average, measured on `clock`; "N" otherwise or when the encoder cannot be built, a frame
// cannot be converted or the first encode fails.
std::string av1_self_test_verdict(Av1SelfTestProbe& probe, const base::Clock& clock);

// Runs the test with the real probe and stores the verdict as option "av1-test".
void av1_encoder_self_test(CodecOptions& options);

// The server start's step: when "av1-test" holds a verdict, logs "skip test av1" and does
// nothing; otherwise, once per process, runs av1_encoder_self_test on a detached thread of its
// own (which keeps `options`). True when this call started it.
bool av1_self_test_start(std::shared_ptr<CodecOptions> options);

}  // namespace pixora::common

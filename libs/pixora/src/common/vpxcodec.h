#pragma once

// The VP8 and VP9 encoder over libvpx: real-time constant bit rate, every frame flushed out at
// once, millisecond time stamps, quantizers and bit rate from the quality ratio.

#include <vpx/vpx_encoder.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/codec.h"

namespace pixora::common {

// Writes our settings over the library defaults in `cfg`.
void vpx_apply_settings(vpx_codec_enc_cfg_t& cfg, const VpxEncoderConfig& config, bool i444,
                        std::uint32_t threads);

// The controls applied after initialisation, in order: (control id, value).
std::vector<std::pair<int, int>> vpx_controls(VpxCodecId codec, std::uint32_t width, bool i444);

class VpxEncoder final : public VideoEncoder {
 public:
  VpxEncoder(const VpxEncoder&) = delete;
  VpxEncoder& operator=(const VpxEncoder&) = delete;
  ~VpxEncoder() override;

  base::Result<vqz::VideoFrame> encode_to_video_frame(const EncodeInput& input,
                                                      std::int64_t ms) override;
  YuvLayout yuv_layout() const override { return layout_; }
  base::Result<void> set_quality(float ratio) override;
  std::uint32_t bitrate() const override;

  // The configuration the context holds.
  const vpx_codec_enc_cfg_t& config() const { return cfg_; }
  // The bytes an input buffer must hold: the end of the last plane's last row.
  std::size_t input_extent() const { return extent_; }

 private:
  friend base::Result<std::unique_ptr<VpxEncoder>> vpx_encoder_new(const VpxEncoderConfig&, bool,
                                                                   std::uint32_t);
  VpxEncoder() = default;
  void collect(vqz::EncodedVideoFrames& frames);

  vpx_codec_ctx_t ctx_{};
  bool initialised_ = false;
  // The context keeps a pointer to this record, so it lives as long as the context.
  vpx_codec_enc_cfg_t cfg_{};
  YuvLayout layout_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  VpxCodecId codec_ = VpxCodecId::kVP9;
  bool i444_ = false;
  std::size_t extent_ = 0;
};

base::Result<std::unique_ptr<VpxEncoder>> vpx_encoder_new(
    const VpxEncoderConfig& config, bool i444, std::uint32_t threads = encoder_thread_count());

}  // namespace pixora::common

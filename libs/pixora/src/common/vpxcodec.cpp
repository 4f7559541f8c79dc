#include "libs/pixora/src/common/vpxcodec.h"

#include <vpx/vp8cx.h>

#include "libs/vqz_common/log/log.h"

namespace pixora::common {
namespace {

constexpr const char* kModule = "pixora::common::vpxcodec";

// Any aligned address serves: only the distances between the planes are read.
unsigned char* const kPlaceholder = reinterpret_cast<unsigned char*>(std::uintptr_t{1} << 20);

base::Error call_failed(vpx_codec_err_t status,
                        std::source_location where = std::source_location::current()) {
  return failed_call(static_cast<int>(status), codec_call_site(kModule, where)).error();
}

base::Error no_object(std::source_location where = std::source_location::current()) {
  return bad_ptr(codec_call_site(kModule, where)).error();
}

// libvpx places the V plane (h >> 1) chroma rows after U, one row short for an odd height, so
// the last U row would be the first V row; the encoder reads (h + 1) / 2 rows of each.
vpx_image_t* wrap(vpx_image_t* image, bool i444, std::uint32_t width, std::uint32_t height,
                  unsigned char* data) {
  if (!vpx_img_wrap(image, i444 ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420, width, height, 64, data))
    return nullptr;
  image->planes[VPX_PLANE_V] = image->planes[VPX_PLANE_U] +
                               chroma_rows_of(*image) * static_cast<std::size_t>(image->stride[1]);
  return image;
}

}  // namespace

void vpx_apply_settings(vpx_codec_enc_cfg_t& cfg, const VpxEncoderConfig& config, bool i444,
                        std::uint32_t threads) {
  cfg.g_w = config.width;
  cfg.g_h = config.height;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 1000;
  cfg.g_threads = threads;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.g_profile = config.codec == VpxCodecId::kVP9 && i444 ? 1 : 0;
  // Every frame is flushed out at once, so look-ahead frames would only add work.
  if (config.codec == VpxCodecId::kVP9) cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_dropframe_thresh = 25;
  cfg.rc_undershoot_pct = 95;
  set_rate_control(cfg, config.quality, CodecFamily::kVpx, config.width, config.height);
  if (config.keyframe_interval) {
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = *config.keyframe_interval;
  } else {
    cfg.kf_mode = VPX_KF_DISABLED;
  }
}

std::vector<std::pair<int, int>> vpx_controls(VpxCodecId codec, std::uint32_t width, bool i444) {
  if (codec != VpxCodecId::kVP9) return {{VP8E_SET_CPUUSED, 12}};
  // libvpx packs the tiles after the first into side buffers of width × height bytes, and a
  // detailed 4:4:4 tile overruns them while fewer than four tile columns share the frame (under
  // 1024 pixels wide). One tile column keeps the whole frame in the output buffer; row
  // multi-threading still spreads the work.
  const int tile_columns = i444 && width < 1024 ? 0 : 4;
  return {{VP8E_SET_CPUUSED, 7}, {VP9E_SET_ROW_MT, 1}, {VP9E_SET_TILE_COLUMNS, tile_columns}};
}

base::Result<std::unique_ptr<VpxEncoder>> vpx_encoder_new(const VpxEncoderConfig& config, bool i444,
                                                          std::uint32_t threads) {
  vpx_codec_iface_t* iface =
      config.codec == VpxCodecId::kVP9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (!iface) return std::unexpected(no_object());
  std::unique_ptr<VpxEncoder> encoder(new VpxEncoder());
  if (auto status = vpx_codec_enc_config_default(iface, &encoder->cfg_, 0); status != VPX_CODEC_OK)
    return std::unexpected(call_failed(status));
  vpx_apply_settings(encoder->cfg_, config, i444, threads);
  if (auto status =
          vpx_codec_enc_init_ver(&encoder->ctx_, iface, &encoder->cfg_, 0, VPX_ENCODER_ABI_VERSION);
      status != VPX_CODEC_OK)
    return std::unexpected(call_failed(status));
  encoder->initialised_ = true;
  for (const auto& [id, value] : vpx_controls(config.codec, config.width, i444))
    if (auto status = vpx_codec_control_(&encoder->ctx_, id, value); status != VPX_CODEC_OK)
      return std::unexpected(call_failed(status));

  vpx_image_t image;
  if (!wrap(&image, i444, config.width, config.height, kPlaceholder))
    return std::unexpected(no_object());
  encoder->layout_ = wrapped_layout(image, i444, VPX_PLANE_Y, VPX_PLANE_U, VPX_PLANE_V);
  encoder->extent_ = wrapped_extent(image, encoder->layout_, VPX_PLANE_V);
  encoder->width_ = config.width;
  encoder->height_ = config.height;
  encoder->codec_ = config.codec;
  encoder->i444_ = i444;
  return encoder;
}

VpxEncoder::~VpxEncoder() {
  if (initialised_ && vpx_codec_destroy(&ctx_) != VPX_CODEC_OK)
    LOG_ERROR(kModule, "failed to destroy vpx codec");
}

void VpxEncoder::collect(vqz::EncodedVideoFrames& frames) {
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&ctx_, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    vqz::EncodedVideoFrame frame;
    frame.data = base::proto::Bytes(static_cast<const std::uint8_t*>(packet->data.frame.buf),
                                    packet->data.frame.sz);
    frame.key = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    frame.pts = packet->data.frame.pts;
    frames.frames.push_back(std::move(frame));
  }
}

base::Result<vqz::VideoFrame> VpxEncoder::encode_to_video_frame(const EncodeInput& input,
                                                                std::int64_t ms) {
  if (input.kind != EncodeInput::Kind::kYuv) return base::make_error("not pixelfbuffer frame");
  // The planes' real extent: with 64-byte strides it exceeds width × height × 3 / 2 unless the
  // width is a multiple of 64 (1366×768 I420 needs 1,622,016 bytes).
  if (input.yuv.size() < extent_)
    return std::unexpected(base::Error("len not enough").context("Failed to encode: "));
  vpx_image_t image;
  if (!wrap(&image, i444_, width_, height_, const_cast<unsigned char*>(input.yuv.data())))
    return std::unexpected(no_object().context("Failed to encode: "));
  if (auto status = vpx_codec_encode(&ctx_, &image, ms, 1, 0, VPX_DL_REALTIME);
      status != VPX_CODEC_OK)
    return std::unexpected(call_failed(status).context("Failed to encode: "));
  vqz::EncodedVideoFrames frames;
  collect(frames);
  if (auto status = vpx_codec_encode(&ctx_, nullptr, -1, 1, 0, VPX_DL_REALTIME);
      status != VPX_CODEC_OK)
    return std::unexpected(call_failed(status).context("Failed to flush: "));
  collect(frames);
  if (frames.frames.empty()) return base::make_error(std::string(kVpxNoOutput));
  vqz::VideoFrame video;
  if (codec_ == VpxCodecId::kVP9)
    video.set_vp9s(std::move(frames));
  else
    video.set_vp8s(std::move(frames));
  return video;
}

base::Result<void> VpxEncoder::set_quality(float ratio) {
  vpx_codec_enc_cfg_t changed = cfg_;
  set_rate_control(changed, ratio, CodecFamily::kVpx, width_, height_);
  if (auto status = vpx_codec_enc_config_set(&ctx_, &changed); status != VPX_CODEC_OK)
    return std::unexpected(call_failed(status));
  cfg_ = changed;
  ctx_.config.enc = &cfg_;
  return {};
}

std::uint32_t VpxEncoder::bitrate() const { return cfg_.rc_target_bitrate; }

}  // namespace pixora::common

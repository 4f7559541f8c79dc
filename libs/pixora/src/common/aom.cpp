/*
 * Wraps libaom as a real-time AV1 encoder and times that encoder on synthetic frames to reach a
 * Y/N verdict. aom_encoder_new fills the configuration, initialises the context, applies the
 * control table and works out the plane layout, in that order, because each step needs the one
 * before. encode_only then wraps the caller's buffer with the same layout and submits it, and
 * encode_to_video_frame adds the draining of packets. The self-test drives encode_only through a
 * probe, so its timings leave out packet collection; a detached thread stores the verdict in the
 * shared options.
 */
#include "libs/pixora/src/common/aom.h"

#include <aom/aomcx.h>
#include <fmt/format.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>
#include <thread>

#include "libs/vqz_common/log/log.h"

namespace pixora::common {
namespace {

constexpr const char* kModule = "pixora::common::aom";
constexpr const char* kWebrtcModule = "pixora::common::aom::webrtc";

// A non-null address that is never read or written here. aom_encoder_new wraps it just to learn
// strides and plane offsets before there is a picture; with a null pointer aom_img_wrap would
// allocate a buffer of its own.
unsigned char* const kPlaceholder = reinterpret_cast<unsigned char*>(std::uintptr_t{1} << 20);

// The default argument is evaluated where the helper is called, so the error names that place and
// not this function.
base::Error call_failed(aom_codec_err_t status,
                        std::source_location where = std::source_location::current()) {
  return failed_call(static_cast<int>(status), codec_call_site(kModule, where)).error();
}

// The counterpart of call_failed for libaom calls that report failure with a null pointer and give
// no status code.
base::Error no_object(std::source_location where = std::source_location::current()) {
  return bad_ptr(codec_call_site(kModule, where)).error();
}

// Points `image` at `data` without copying, so the buffer must outlive the image's use. Rows are
// padded to a multiple of 64 bytes: a 1366 pixel luma row takes 1408. Layout and encoding both go
// through here, which keeps the advertised strides equal to the ones libaom reads.
aom_image_t* wrap(aom_image_t* image, bool i444, std::uint32_t width, std::uint32_t height,
                  unsigned char* data) {
  return aom_img_wrap(image, i444 ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420, width, height, 64, data);
}

// The smallest exponent whose power of two reaches n: 1 gives 0, 3 and 4 give 2, 16 gives 4, and 0
// also gives 0. The shift is done in 64 bits so that an n above 2^31 still ends the loop.
int ceil_log2(std::uint32_t n) {
  int bits = 0;
  while ((std::uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// A duration as a reader wants it in a log line: "85.2ms", "1.503s".
std::string duration_text(std::chrono::nanoseconds d) {
  // The unit is picked by size and three decimals are kept: 85,200,000 ns prints as 85.200ms, and
  // exactly 1e9 ns already prints in seconds.
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return fmt::format("{:.3f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}µs", ns / 1e3);
}

// Keeps one encoder and two picture buffers for the whole run, so the timed frames follow each
// other in a single stream. open() must have succeeded before prepare() or encode(), since both
// dereference encoder_.
class RealAv1Probe final : public Av1SelfTestProbe {
 public:
  bool open() override {
    // No key frame interval is given, which turns automatic key frames off, so the frames after
    // the first are timed as ordinary inter frames.
    auto encoder = aom_encoder_new(AomEncoderConfig{kWidth, kHeight, 1.0f, std::nullopt}, false);
    if (!encoder) {
      LOG_DEBUG(kModule, "av1 self-test encoder: {}", encoder.error().message());
      return false;
    }
    encoder_ = std::move(*encoder);
    const YuvLayout layout = encoder_->yuv_layout();
    // Twice the luma plane, while I420 needs one and a half times, so the buffer passes the extent
    // check in encode_only.
    yuv_.assign(layout.stride[0] * layout.h * 2, 0);
    bgra_.resize(std::size_t{kWidth} * kHeight * 4);
    return true;
  }

  bool prepare(int index) override {
    std::fill(bgra_.begin(), bgra_.end(), 0);
    // Seeded once per thread and not per frame; the noise therefore differs between runs and
    // between frames.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> noise(0, 254);
    // The same offset serves rows and columns, so the square moves 50 pixels along the diagonal
    // per frame. Frame 9 covers 450 to 749, still inside the picture, and the std::min bounds keep
    // a larger index from writing past it.
    const std::size_t left = static_cast<std::size_t>(50 * index);
    for (std::size_t row = left; row < std::min<std::size_t>(left + 300, kHeight); ++row) {
      std::uint8_t* pixel = bgra_.data() + row * kWidth * 4 + left * 4;
      for (std::size_t col = left; col < std::min<std::size_t>(left + 300, kWidth); ++col) {
        // The base grey rises with the index and noise adds up to about 49.8. Frame 5 spans about
        // 127 to 177; frame 9 starts at 229.5 and could reach 279, hence the clamp before the
        // narrowing cast.
        const float v = static_cast<float>(index) / 10.0f * 255.0f +
                        static_cast<float>(noise(random)) / 255.0f * 50.0f;
        const auto grey = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        pixel[0] = pixel[1] = pixel[2] = grey;
        pixel[3] = 255;
        pixel += 4;
      }
    }
    const YuvLayout layout = encoder_->yuv_layout();
    std::fill(yuv_.begin(), yuv_.end(), 0);
    // libyuv's ARGB is blue, green, red, alpha in memory, which matches bgra_. Both chroma planes
    // share stride[1], and a result of 0 means success.
    return libyuv::ARGBToI420(bgra_.data(), kWidth * 4, yuv_.data(),
                              static_cast<int>(layout.stride[0]), yuv_.data() + layout.u,
                              static_cast<int>(layout.stride[1]), yuv_.data() + layout.v,
                              static_cast<int>(layout.stride[1]), kWidth, kHeight) == 0;
  }

  bool encode(std::int64_t ms) override {
    auto encoded = encoder_->encode_only(yuv_, ms);
    if (!encoded) LOG_DEBUG(kModule, "av1 self-test encode: {}", encoded.error().message());
    return encoded.has_value();
  }

 private:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;
  std::unique_ptr<AomEncoder> encoder_;
  std::vector<std::uint8_t> bgra_;
  std::vector<std::uint8_t> yuv_;
};

}  // namespace

// Overwrites selected fields, so `cfg` must already hold the library defaults; the rest stay as
// libaom set them.
void aom_apply_settings(aom_codec_enc_cfg_t& cfg, const AomEncoderConfig& config, bool i444,
                        std::uint32_t threads) {
  cfg.g_usage = AOM_USAGE_REALTIME;
  cfg.g_threads = threads;
  // AV1 profile 0 covers 8-bit 4:2:0, while 4:4:4 needs profile 1.
  cfg.g_profile = i444 ? 1 : 0;
  cfg.g_w = config.width;
  cfg.g_h = config.height;
  cfg.g_input_bit_depth = 8;
  // One tick is a millisecond, which is why the encode calls pass their `ms` straight through as
  // the time stamp.
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 1000;
  cfg.g_error_resilient = 0;
  cfg.g_pass = AOM_RC_ONE_PASS;
  // No look-ahead: a picture is coded when it is submitted instead of waiting for later ones,
  // which encode_to_video_frame relies on when it drains packets straight after the call.
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = AOM_CBR;
  set_rate_control(cfg, config.quality, CodecFamily::kAom, config.width, config.height);
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  // The three buffer sizes are in milliseconds of stream at the target rate, not in bytes.
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 600;
  cfg.rc_buf_optimal_sz = 600;
  // With an interval, kf_max_dist forces a key frame after at most that many frames. Without one
  // the encoder places none by itself after the opening frame.
  if (config.keyframe_interval) {
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = *config.keyframe_interval;
  } else {
    cfg.kf_mode = AOM_KF_DISABLED;
  }
}

std::vector<std::pair<int, int>> aom_controls(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t threads) {
  // Multiplied in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and be taken for a tiny
  // picture.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Speed 10 is never used: with screen tuning it leaves whole blocks of the previous picture in
  // place where the screen changed in small blocks (a counter's 16x16 cells read as another
  // frame's value in 14 to 29 of 90 pictures, aomenc alike), while speed 9 decodes the same
  // 1080p scene to what was drawn at about the same time per frame.
  const int speed = pixels > 57'600 ? 9 : 8;
  // Splitting by rows is kept for 640×360 and 640×480 with exactly four threads. The table holds
  // one of the two tile controls, never both, and its value is a base-2 logarithm: 4 threads give
  // 2, meaning four tiles.
  const bool tile_rows = threads == 4 && width == 640 && (height == 360 || height == 480);
  // The lower bound is inclusive and the upper one exclusive: 720×720 is 518,400 pixels and gets
  // 64×64 superblocks, 1920×1080 is 2,073,600 and leaves the choice to libaom.
  const bool sb64 = threads >= 4 && pixels >= 518'400 && pixels < 2'073'600;
  return {
      {AOME_SET_CPUUSED, speed},
      {AV1E_SET_ENABLE_CDEF, 1},
      {AV1E_SET_ENABLE_TPL_MODEL, 0},
      {AV1E_SET_DELTAQ_MODE, 0},
      {AV1E_SET_ENABLE_ORDER_HINT, 0},
      {AV1E_SET_AQ_MODE, 3},
      {AOME_SET_MAX_INTRA_BITRATE_PCT, 300},
      {AV1E_SET_COEFF_COST_UPD_FREQ, 3},
      {AV1E_SET_MODE_COST_UPD_FREQ, 3},
      {AV1E_SET_MV_COST_UPD_FREQ, 3},
      {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN},
      {AV1E_SET_ENABLE_PALETTE, 1},
      {tile_rows ? AV1E_SET_TILE_ROWS : AV1E_SET_TILE_COLUMNS, ceil_log2(threads)},
      {AV1E_SET_ROW_MT, 1},
      {AV1E_SET_ENABLE_OBMC, 0},
      {AV1E_SET_NOISE_SENSITIVITY, 0},
      {AV1E_SET_ENABLE_WARPED_MOTION, 0},
      {AV1E_SET_ENABLE_GLOBAL_MOTION, 0},
      {AV1E_SET_ENABLE_REF_FRAME_MVS, 0},
      {AV1E_SET_SUPERBLOCK_SIZE, sb64 ? AOM_SUPERBLOCK_SIZE_64X64 : AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {AV1E_SET_ENABLE_CFL_INTRA, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTRA, 0},
      {AV1E_SET_ENABLE_ANGLE_DELTA, 0},
      {AV1E_SET_ENABLE_FILTER_INTRA, 0},
      {AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1},
      {AV1E_SET_DISABLE_TRELLIS_QUANT, 1},
      {AV1E_SET_ENABLE_DIST_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DIFF_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DUAL_FILTER, 0},
      {AV1E_SET_ENABLE_INTERINTRA_COMP, 0},
      {AV1E_SET_ENABLE_INTERINTRA_WEDGE, 0},
      {AV1E_SET_ENABLE_INTRA_EDGE_FILTER, 0},
      {AV1E_SET_ENABLE_INTRABC, 0},
      {AV1E_SET_ENABLE_MASKED_COMP, 0},
      {AV1E_SET_ENABLE_PAETH_INTRA, 0},
      {AV1E_SET_ENABLE_QM, 0},
      {AV1E_SET_ENABLE_RECT_PARTITIONS, 0},
      {AV1E_SET_ENABLE_RESTORATION, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0},
      {AV1E_SET_ENABLE_TX64, 0},
      {AV1E_SET_MAX_REFERENCE_FRAMES, 3},
  };
}

base::Result<std::unique_ptr<AomEncoder>> aom_encoder_new(const EncoderConfig& config, bool i444,
                                                          std::uint32_t threads) {
  const auto* aom = std::get_if<AomEncoderConfig>(&config);
  if (!aom) return base::make_error("encoder type mismatch");
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  if (!iface) return std::unexpected(no_object());
  // The constructor is private and open to this friend function, so std::make_unique cannot be
  // used. Early returns below free the object through the unique_ptr.
  std::unique_ptr<AomEncoder> encoder(new AomEncoder());
  if (auto status = aom_codec_enc_config_default(iface, &encoder->cfg_, AOM_USAGE_REALTIME);
      status != AOM_CODEC_OK)
    return std::unexpected(call_failed(status));
  aom_apply_settings(encoder->cfg_, *aom, i444, threads);
  // cfg_ is a member of the heap object, so the address given to the context stays valid when the
  // unique_ptr is moved to the caller.
  if (auto status =
          aom_codec_enc_init_ver(&encoder->ctx_, iface, &encoder->cfg_, 0, AOM_ENCODER_ABI_VERSION);
      status != AOM_CODEC_OK)
    return std::unexpected(call_failed(status));
  // Set after a successful init and before any later return, so the destructor destroys exactly
  // the contexts that were initialised.
  encoder->initialised_ = true;
  // Controls need an initialised context. A refused one is logged and skipped, so a libaom that
  // lacks an option still yields a working encoder.
  for (const auto& [id, value] : aom_controls(aom->width, aom->height, threads))
    if (auto status = aom_codec_control(&encoder->ctx_, id, value); status != AOM_CODEC_OK)
      LOG_WARN(kWebrtcModule, "Failed to call call_aom_allow_err, {}",
               failed_call(static_cast<int>(status), codec_call_site(kWebrtcModule)).text);

  aom_image_t image;
  // Asks libaom itself for the strides and plane positions, so callers can lay out their pictures
  // before the first encode.
  if (!wrap(&image, i444, aom->width, aom->height, kPlaceholder))
    return std::unexpected(no_object());
  encoder->layout_ = wrapped_layout(image, i444, AOM_PLANE_Y, AOM_PLANE_U, AOM_PLANE_V);
  encoder->extent_ = wrapped_extent(image, encoder->layout_, AOM_PLANE_V);
  encoder->width_ = aom->width;
  encoder->height_ = aom->height;
  encoder->i444_ = i444;
  return encoder;
}

AomEncoder::~AomEncoder() {
  if (initialised_ && aom_codec_destroy(&ctx_) != AOM_CODEC_OK)
    LOG_ERROR(kModule, "failed to destroy aom codec");
}

base::Result<void> AomEncoder::encode_only(std::span<const std::uint8_t> yuv, std::int64_t ms) {
  // The planes' real extent, which 64-byte strides make larger than width × height × 3 / 2.
  if (yuv.size() < extent_)
    return std::unexpected(base::Error("len not enough").context("Failed to encode: "));
  aom_image_t image;
  // aom_img_wrap takes a mutable pointer, but the encoder just reads the source picture, so the
  // caller's const data is not modified.
  if (!wrap(&image, i444_, width_, height_, const_cast<unsigned char*>(yuv.data())))
    return std::unexpected(no_object().context("Failed to encode: "));
  // The picture lasts one tick, and the zero flags leave the frame type to the encoder.
  if (auto status = aom_codec_encode(&ctx_, &image, ms, 1, 0); status != AOM_CODEC_OK)
    return std::unexpected(call_failed(status).context("Failed to encode: "));
  return {};
}

base::Result<vqz::VideoFrame> AomEncoder::encode_to_video_frame(const EncodeInput& input,
                                                                std::int64_t ms) {
  if (input.kind != EncodeInput::Kind::kYuv) return base::make_error("not pixelfbuffer frame");
  if (auto encoded = encode_only(input.yuv, ms); !encoded) return std::unexpected(encoded.error());
  vqz::EncodedVideoFrames frames;
  // The iterator must start null for each drain; libaom advances it and returns null when the
  // packets run out.
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&ctx_, &iter)) {
    // The queue can also carry packets that are not frames, such as statistics, and those do not
    // belong in the stream.
    if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    vqz::EncodedVideoFrame frame;
    frame.data = base::proto::Bytes(static_cast<const std::uint8_t*>(packet->data.frame.buf),
                                    packet->data.frame.sz);
    frame.key = (packet->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
    frame.pts = packet->data.frame.pts;
    frames.frames.push_back(std::move(frame));
  }
  // A submitted picture that yields no frame packet is reported as an error, so callers never
  // receive an empty VideoFrame.
  if (frames.frames.empty()) return base::make_error("no valid frame");
  vqz::VideoFrame video;
  video.set_av1s(std::move(frames));
  return video;
}

base::Result<void> AomEncoder::set_quality(float ratio) {
  // Works on a copy, so a refused change leaves cfg_ and bitrate() describing the settings still
  // in force.
  aom_codec_enc_cfg_t changed = cfg_;
  set_rate_control(changed, ratio, CodecFamily::kAom, width_, height_);
  if (auto status = aom_codec_enc_config_set(&ctx_, &changed); status != AOM_CODEC_OK)
    return std::unexpected(call_failed(status));
  cfg_ = changed;
  // `changed` ends with this call, so the context is pointed at the member, which lives as long as
  // it does.
  ctx_.config.enc = &cfg_;
  return {};
}

std::uint32_t AomEncoder::bitrate() const { return cfg_.rc_target_bitrate; }

std::unique_ptr<Av1SelfTestProbe> real_av1_self_test_probe() {
  return std::make_unique<RealAv1Probe>();
}

std::string av1_self_test_verdict(Av1SelfTestProbe& probe, const base::Clock& clock) {
  using std::chrono::nanoseconds;
  if (!probe.open()) return "N";
  // Read after open(), so building the encoder counts neither in the stamps nor in the total.
  const auto start = clock.now();
  nanoseconds key_time{0};
  nanoseconds non_key_sum{0};
  for (int index = 0; index < 10; ++index) {
    // Painting and conversion happen before `before` is read: they move the time stamp on but are
    // not charged to the encoder.
    if (!probe.prepare(index)) return "N";
    const auto before = clock.now();
    // The production clock is the system clock, which can be set back during the run; the floor of
    // 0 keeps the stamp from going negative.
    const std::int64_t ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(before - start).count());
    const bool ok = probe.encode(ms);
    const nanoseconds elapsed = clock.now() - before;
    // A failure on the first frame settles the verdict. A later one is logged and its time still
    // goes into the sum, so a slow failure can tip the average.
    if (!ok) {
      LOG_DEBUG(kModule, "av1 encode failed");
      if (index == 0) return "N";
    }
    if (index == 0)
      key_time = elapsed;
    else
      non_key_sum += elapsed;
  }
  // Frames 1 to 9 make nine samples, failed ones included.
  const nanoseconds non_key = non_key_sum / 9;
  LOG_INFO(kModule, "av1 time: key: {}, non-key: {}, consume: {}", duration_text(key_time),
           duration_text(non_key), duration_text(clock.now() - start));
  // Both limits are strict: a key frame of exactly 90 ms or an average of exactly 30 ms gives "N".
  return key_time < std::chrono::milliseconds(90) && non_key < std::chrono::milliseconds(30) ? "Y"
                                                                                             : "N";
}

void av1_encoder_self_test(CodecOptions& options) {
  std::string verdict;
  {
    // The inner scope destroys the probe, and with it the encoder and its buffers, before the
    // verdict is stored.
    auto probe = real_av1_self_test_probe();
    verdict = av1_self_test_verdict(*probe, base::system_clock());
  }
  options.set_option(kAv1TestOption, verdict);
}

bool av1_self_test_start(std::shared_ptr<CodecOptions> options) {
  // Any stored text counts as a verdict, not just "Y" or "N".
  if (!options->get_option(kAv1TestOption).empty()) {
    LOG_INFO(kModule, "skip test av1");
    return false;
  }
  static std::atomic<bool> started{false};
  // exchange returns the previous value, so of several simultaneous callers exactly one goes on to
  // start the thread.
  if (started.exchange(true)) return false;
  try {
    // The lambda owns a share of the options, so they stay alive for the detached thread even
    // after the caller has dropped its own.
    std::thread([options = std::move(options)] { av1_encoder_self_test(*options); }).detach();
  } catch (const std::system_error& error) {
    // No thread: the verdict stays unset and the negotiation keeps allowing AV1.
    LOG_WARN(kModule, "av1 self-test not started: {}", error.what());
    return false;
  }
  return true;
}

}  // namespace pixora::common

/*
 * Tests the VP8 and VP9 encoder from its settings to its decoded pictures. Each test builds
 * encoders for its sizes, codecs and chroma formats, feeds them pictures or noise laid out as the
 * encoder's own yuv_layout or input_extent demands, and checks the configuration, the error text,
 * the coded size or the decoded result. The cases lean on the places where libvpx's memory layout
 * matters: rows padded to 64 bytes, odd heights and tile columns. Noise comes from fixed seeds, so
 * runs repeat the same input.
 */
#include "libs/pixora/src/common/vpxcodec.h"

#include <gtest/gtest.h>
#include <vpx/vp8cx.h>

#include <algorithm>
#include <random>
#include <regex>

#include "libs/pixora/src/common/codec_test_support.h"

namespace pixora::common {
namespace {

using codec_test::Planes;

// A failure is recorded here and comes back as null, so callers assert on the pointer before they
// use it. Two threads by default, rather than encoder_thread_count(), keep the settings the same
// on every machine.
std::unique_ptr<VpxEncoder> make(std::uint32_t w, std::uint32_t h, VpxCodecId codec, bool i444,
                                 float quality = 1.0f,
                                 std::optional<std::uint32_t> interval = std::nullopt,
                                 std::uint32_t threads = 2) {
  auto encoder = vpx_encoder_new(VpxEncoderConfig{w, h, quality, codec, interval}, i444, threads);
  EXPECT_TRUE(encoder) << encoder.error().message();
  return encoder ? std::move(*encoder) : nullptr;
}

TEST(VpxEncoderTest, InputMustCoverThePlanes) {
  struct Case {
    std::uint32_t w, h;
    VpxCodecId codec;
    bool i444;
    std::size_t needed;
  };
  // 1920 is 30 × 64, so its rows need no padding and the sizes are plain width × height × 1.5 or ×
  // 3. A width of 641 is padded to 704, with chroma rows of 352, which makes 508,288 bytes.
  const Case cases[] = {
      {1920, 1080, VpxCodecId::kVP9, false, 3'110'400},
      // 64-byte strides: 1408 × 768 luma and 704 × 384 twice, not 1366 × 768 × 1.5 = 1,573,632.
      {1366, 768, VpxCodecId::kVP8, false, 1'622'016},
      {1366, 768, VpxCodecId::kVP9, false, 1'622'016},
      {1920, 1080, VpxCodecId::kVP9, true, 6'220'800},
      // Odd: 241 chroma rows of each plane.
      {641, 481, VpxCodecId::kVP9, false, 704 * 481 + 2 * 352 * 241},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " i444 " << c.i444);
    auto encoder = make(c.w, c.h, c.codec, c.i444);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->input_extent(), c.needed);
    auto frame = codec_test::encode_at_extent(*encoder, c.needed);
    ASSERT_TRUE(frame) << frame.error().message();
    // encode_to_video_frame does not fill in the display, so it keeps its default.
    EXPECT_EQ(frame->display, 0);
  }
  // The encoder checks the kind of input before its length, and any kind but YUV is an error.
  auto encoder = make(64, 64, VpxCodecId::kVP9, false);
  ASSERT_TRUE(encoder);
  codec_test::expect_refuses_texture(*encoder);
}

TEST(VpxEncoderTest, SettingsAndQualityChange) {
  auto vp9 = make(1920, 1080, VpxCodecId::kVP9, true, 1.0f, std::nullopt, 4);
  ASSERT_TRUE(vp9);
  // A reference to the encoder's own record, not a copy: set_quality changes what it shows.
  const vpx_codec_enc_cfg_t& cfg = vp9->config();
  EXPECT_EQ(cfg.g_w, 1920u);
  EXPECT_EQ(cfg.g_h, 1080u);
  EXPECT_EQ(cfg.g_timebase.num, 1);
  EXPECT_EQ(cfg.g_timebase.den, 1000);
  EXPECT_EQ(cfg.g_threads, 4u);
  EXPECT_EQ(cfg.g_error_resilient, static_cast<vpx_codec_er_flags_t>(VPX_ERROR_RESILIENT_DEFAULT));
  EXPECT_EQ(cfg.g_profile, 1u);
  EXPECT_EQ(cfg.g_lag_in_frames, 0u);
  EXPECT_EQ(cfg.rc_end_usage, VPX_CBR);
  EXPECT_EQ(cfg.rc_dropframe_thresh, 25u);
  EXPECT_EQ(cfg.rc_undershoot_pct, 95u);
  EXPECT_EQ(cfg.rc_min_quantizer, 18u);
  EXPECT_EQ(cfg.rc_max_quantizer, 47u);
  // 1920 × 1080 / 1000 is 2073.6, cut to 2073 kilobits a second; the ratio of 0.5 below halves it
  // to 1036.
  EXPECT_EQ(vp9->bitrate(), 2073u);
  EXPECT_EQ(cfg.kf_mode, VPX_KF_DISABLED);
  const YuvLayout layout = vp9->yuv_layout();
  EXPECT_EQ(layout.pixfmt, Pixfmt::kI444);
  // The width is a multiple of 64, so strides equal it and the planes follow each other without
  // gaps: U starts at 2,073,600 and V at 4,147,200.
  EXPECT_EQ(layout.stride, (std::vector<std::size_t>{1920, 1920, 1920, 1920}));
  EXPECT_EQ(layout.u, 1920u * 1080);
  EXPECT_EQ(layout.v, 1920u * 1080 * 2);

  // Only the quantizers and the bit rate change.
  const vpx_codec_enc_cfg_t before = cfg;
  ASSERT_TRUE(vp9->set_quality(0.5f));
  const vpx_codec_enc_cfg_t after = vp9->config();
  // A lower ratio allows coarser quantizers: the range moves from 18..47 up to 27..51.
  EXPECT_EQ(after.rc_min_quantizer, 27u);
  EXPECT_EQ(after.rc_max_quantizer, 51u);
  EXPECT_EQ(vp9->bitrate(), 1036u);
  EXPECT_TRUE(codec_test::same_but_rate(after, before));

  // A recording asks for key frames every 240 frames; VP8 keeps 4:2:0 and profile 0.
  auto vp8 = make(640, 480, VpxCodecId::kVP8, false, 1.0f, 240u);
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->config().kf_min_dist, 0u);
  EXPECT_EQ(vp8->config().kf_max_dist, 240u);
  // Given an interval, the settings bound the key frame distance and leave kf_mode at the
  // library's default; without one, as for VP9 above, they disable key frames.
  EXPECT_NE(vp8->config().kf_mode, VPX_KF_DISABLED);
  EXPECT_EQ(vp8->config().g_profile, 0u);
  // The settings set the look-ahead for VP9 alone, so this 0 is libvpx's default for VP8.
  EXPECT_EQ(vp8->config().g_lag_in_frames, 0u);
  EXPECT_EQ(vp8->yuv_layout().pixfmt, Pixfmt::kI420);
  EXPECT_EQ(vp8->yuv_layout().stride.size(), 4u);
}

// A configuration libvpx refuses is an error naming the status and our call site, never a crash.
TEST(VpxEncoderTest, RefusedConfigurationsNameTheCall) {
  // The status must not be 0, which is VPX_CODEC_OK. Line and column are left open, so edits to
  // the encoder do not break the match.
  const std::regex site(
      R"(errcode=[1-9][0-9]* pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:[0-9]+:[0-9]+)");
  // Every pair has a side that is zero or above 65535. The size is not part of the call that
  // fetches the defaults, so the refusal comes from a later one.
  for (auto [w, h] : {std::pair{0u, 480u}, {640u, 0u}, {65536u, 65536u}, {100000u, 16u}})
    for (VpxCodecId codec : {VpxCodecId::kVP8, VpxCodecId::kVP9}) {
      SCOPED_TRACE(testing::Message() << vpx_codec_id_name(codec) << " " << w << "x" << h);
      auto encoder = vpx_encoder_new(VpxEncoderConfig{w, h, 1.0f, codec, std::nullopt}, false, 2);
      ASSERT_FALSE(encoder);
      EXPECT_TRUE(std::regex_match(encoder.error().message(), site)) << encoder.error().message();
    }
}

struct RoundTrip {
  VpxCodecId codec;
  bool i444;
  std::uint32_t w, h;
};

// Encoded frames decoded by our Decoder, by libvpx and by libavcodec: the same pictures, close
// to the source.
TEST(VpxEncoderTest, RoundTripsDecodeAlikeEverywhere) {
  std::vector<RoundTrip> cases;
  // 640 and 1920 are multiples of 64, 1366 needs padded rows, and 641 × 481 also rounds its chroma
  // up to 321 × 241. VP8 has no 4:4:4 case.
  for (auto [w, h] : {std::pair{640u, 480u}, {1366u, 768u}, {1920u, 1080u}, {641u, 481u}}) {
    cases.push_back({VpxCodecId::kVP8, false, w, h});
    cases.push_back({VpxCodecId::kVP9, false, w, h});
    cases.push_back({VpxCodecId::kVP9, true, w, h});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << vpx_codec_id_name(c.codec) << " " << c.w << "x" << c.h
                                    << (c.i444 ? " I444" : " I420"));
    auto encoder = make(c.w, c.h, c.codec, c.i444, 2.0f);
    ASSERT_TRUE(encoder);
    const CodecFormat format = c.codec == VpxCodecId::kVP8 ? CodecFormat::kVP8 : CodecFormat::kVP9;
    codec_test::expect_round_trip(*encoder, format, c.w, c.h, c.i444);
  }
}

// An odd height needs (h + 1) / 2 chroma rows; the last U row must not be the first V row.
TEST(VpxEncoderTest, OddHeightKeepsTheFirstChromaRow) {
  for (VpxCodecId codec : {VpxCodecId::kVP8, VpxCodecId::kVP9}) {
    SCOPED_TRACE(vpx_codec_id_name(codec));
    const std::uint32_t w = 640, h = 481;
    codec_test::Picture picture{w, h, std::vector<std::uint8_t>(w * h * 4)};
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        std::uint8_t* px = picture.bgra.data() + (y * w + x) * 4;
        // Rows 0 to 239 are green and 240 to 480 red, so the first chroma row is purely green and
        // the last, which covers row 480, purely red.
        const bool top = y < h / 2;  // green above, red below
        px[0] = 0;
        px[1] = top ? 200 : 0;
        px[2] = top ? 0 : 220;
        px[3] = 255;
      }
    auto encoder = make(w, h, codec, false, 2.0f);
    ASSERT_TRUE(encoder);
    const auto yuv = codec_test::to_layout(picture, encoder->yuv_layout());
    const Planes source = codec_test::planes_of(yuv, encoder->yuv_layout(), w, h);
    auto frame = encoder->encode_to_video_frame(EncodeInput::from_yuv(yuv), 0);
    ASSERT_TRUE(frame) << frame.error().message();
    auto decoded = codec_test::decode_with_libavcodec(
        codec == VpxCodecId::kVP8 ? CodecFormat::kVP8 : CodecFormat::kVP9,
        codec_test::frames_of(*frame));
    ASSERT_TRUE(decoded && decoded->size() == 1u);
    const std::size_t cw = (w + 1) / 2;
    int worst = 0;
    // Indices below the chroma width stay in row 0 of V, the row at risk. Eight samples at each
    // end are left out, so x runs from 8 to 311.
    for (std::size_t x = 8; x + 8 < cw; ++x)
      worst = std::max(worst, std::abs(int{(*decoded)[0].v[x]} - int{source.v[x]}));
    EXPECT_LT(worst, 12) << "source V " << int{source.v[8]} << ", decoded "
                         << int{(*decoded)[0].v[8]};
  }
}

// Noise is the largest a frame gets; under ASan a tile that overruns a libvpx buffer is caught
// by the copy that follows it.
TEST(VpxEncoderTest, NoiseFramesAtEveryWidth) {
  std::mt19937 random(7);
  struct Case {
    std::uint32_t w, h;
    VpxCodecId codec;
    bool i444;
  };
  // 1023 and 1024 lie on either side of the switch in vpx_controls: narrower 4:4:4 frames get a
  // tile column setting of 0, wider ones 4. 4:2:0 gets 4 at any width, and VP8 has no tile
  // setting.
  const Case cases[] = {
      {640, 480, VpxCodecId::kVP9, true},  {800, 600, VpxCodecId::kVP9, true},
      {900, 200, VpxCodecId::kVP9, true},  {1023, 300, VpxCodecId::kVP9, true},
      {1024, 200, VpxCodecId::kVP9, true}, {1280, 720, VpxCodecId::kVP9, true},
      {640, 480, VpxCodecId::kVP9, false}, {900, 200, VpxCodecId::kVP9, false},
      {640, 480, VpxCodecId::kVP8, false}, {1280, 720, VpxCodecId::kVP8, false},
  };
  for (const auto& [w, h, codec, i444] : cases) {
    SCOPED_TRACE(testing::Message()
                 << vpx_codec_id_name(codec) << " " << w << "x" << h << (i444 ? " I444" : " I420"));
    auto encoder = make(w, h, codec, i444, 2.0f, std::nullopt, 8);
    ASSERT_TRUE(encoder);
    std::vector<std::uint8_t> noise(encoder->input_extent());
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    auto frame = encoder->encode_to_video_frame(EncodeInput::from_yuv(noise), 0);
    ASSERT_TRUE(frame) << frame.error().message();
    // 4:4:4 noise costs more than a byte a pixel: more than a side buffer of width × height.
    if (i444) {
      // At 640 × 480 the frame must exceed 307,200 bytes; a smaller one would no longer put the
      // side buffers to the test.
      EXPECT_GT(codec_test::frames_of(*frame)[0].data.size(), std::size_t{w} * h);
    }
  }
}

// A frame far over the bit rate makes rate control drop the next ones: the encode emits nothing
// and says so with the plain "VpxNoOutput", which callers tell from real failures.
TEST(VpxEncoderTest, DroppedFramesAreVpxNoOutput) {
  std::mt19937 random(3);
  for (VpxCodecId codec : {VpxCodecId::kVP8, VpxCodecId::kVP9}) {
    SCOPED_TRACE(vpx_codec_id_name(codec));
    auto encoder = make(640, 480, codec, false, 0.2f);
    ASSERT_TRUE(encoder);
    std::vector<std::uint8_t> noise(encoder->input_extent());
    int dropped = 0;
    for (int step = 0; step < 6; ++step) {
      // New noise each time, since a repeated picture could be predicted from the last one and
      // would cost almost nothing. The stamps are 33 ms apart, about 30 frames a second.
      for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
      auto frame = encoder->encode_to_video_frame(EncodeInput::from_yuv(noise), step * 33);
      if (!frame) {
        EXPECT_GT(step, 0);
        // The whole message is compared, so an added context such as "Failed to encode: " would
        // fail here.
        EXPECT_EQ(frame.error().message(), kVpxNoOutput);
        ++dropped;
      }
    }
    // The first frame was emitted; what followed was dropped, not failed.
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 6);
  }
}

// One-pixel coloured strokes survive 4:4:4 and are smeared by 4:2:0.
TEST(VpxEncoderTest, I444KeepsColouredText) {
  const codec_test::Picture text = codec_test::coloured_text(640, 480);
  // Indexed by i444: [0] is the 4:2:0 result, [1] the 4:4:4 one. Codec, quality and picture are
  // the same for both, which leaves the chroma format as the difference.
  double psnr[2] = {0, 0};
  for (bool i444 : {false, true}) {
    auto encoder = make(640, 480, VpxCodecId::kVP9, i444, 2.0f);
    ASSERT_TRUE(encoder);
    const auto yuv = codec_test::to_layout(text, encoder->yuv_layout());
    auto frame = encoder->encode_to_video_frame(EncodeInput::from_yuv(yuv), 0);
    ASSERT_TRUE(frame) << frame.error().message();
    auto decoded =
        codec_test::decode_with_libavcodec(CodecFormat::kVP9, codec_test::frames_of(*frame));
    ASSERT_TRUE(decoded && decoded->size() == 1u);
    psnr[i444] = codec_test::rgb_psnr(decoded->back(), text);
  }
  // 4 dB means that the mean squared error of 4:2:0 is more than 2.5 times that of 4:4:4.
  EXPECT_GT(psnr[1], psnr[0] + 4.0) << "I420 " << psnr[0] << " dB, I444 " << psnr[1] << " dB";
}

}  // namespace
}  // namespace pixora::common

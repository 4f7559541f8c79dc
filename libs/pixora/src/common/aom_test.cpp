/*
 * Checks the AV1 encoder's settings, buffer sizes and decoded pictures, and then the self-test's
 * verdict rules. Encoder tests build through make(), encode pictures in the encoder's own layout
 * and decode the result again to compare it with the source. Verdict tests run a scripted probe on
 * a fake clock, so their timings are exact, while two further tests run the real encoder and
 * accept either verdict. Tests that count log lines first empty the shared LogCapture. The last
 * test needs the process-wide start flag still unset, so no other test in the same binary may call
 * av1_self_test_start successfully before it.
 */
#include "libs/pixora/src/common/aom.h"

#include <aom/aomcx.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <thread>

#include "libs/pixora/src/common/codec_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/wait_until.h"

namespace pixora::common {
namespace {

using vqz_common::log::LogCapture;

// Returns null after recording the failure, because EXPECT does not stop the test; callers follow
// with ASSERT_TRUE before they use the pointer.
std::unique_ptr<AomEncoder> make(std::uint32_t w, std::uint32_t h, bool i444, float quality = 1.0f,
                                 std::optional<std::uint32_t> interval = std::nullopt,
                                 std::uint32_t threads = 2) {
  auto encoder = aom_encoder_new(AomEncoderConfig{w, h, quality, interval}, i444, threads);
  // The streamed message is evaluated just when the check fails, so error() is not called on a
  // result that holds an encoder.
  EXPECT_TRUE(encoder) << encoder.error().message();
  return encoder ? std::move(*encoder) : nullptr;
}

// The config variant holds the VPX alternative, so the factory returns before it makes any libaom
// call.
TEST(AomEncoderTest, RefusesAVpxConfig) {
  auto encoder =
      aom_encoder_new(VpxEncoderConfig{640, 480, 1.0f, VpxCodecId::kVP9, std::nullopt}, false, 1);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().message(), "encoder type mismatch");
}

TEST(AomEncoderTest, RefusedConfigurationsNameTheCall) {
  // The error code must be non-zero, and line and column are matched as any digits, so edits that
  // move the call inside aom.cpp do not break the test.
  const std::regex site(
      R"(errcode=[1-9][0-9]* pixora::common::aom:libs/pixora/src/common/aom:[0-9]+:[0-9]+)");
  // Zero on either side and two oversized pairs. The factory has no size check of its own; the
  // refusal comes from libaom's status, which is why the message must carry an error code and a
  // call site.
  for (auto [w, h] : {std::pair{0u, 480u}, {640u, 0u}, {65536u, 65536u}, {100000u, 16u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    auto encoder = aom_encoder_new(AomEncoderConfig{w, h, 1.0f, std::nullopt}, false, 2);
    ASSERT_FALSE(encoder);
    EXPECT_TRUE(std::regex_match(encoder.error().message(), site)) << encoder.error().message();
  }
}

TEST(AomEncoderTest, ControlsBySizeAndThreads) {
  // `tiles` is the base-2 logarithm handed to libaom, not a number of tiles: 8 threads expect 3, 3
  // threads round up to 2 and 1 thread gives 0.
  struct Case {
    std::uint32_t w, h, threads;
    int speed;
    int tile_control;
    int tiles;
    int superblock;
  };
  // The rows sit on the edges of the rules. 240×240 is 57,600 pixels and keeps speed 8, while
  // 241×240 moves to 9. 640×480 splits by rows with 4 threads but by columns with 8. 720×720 is
  // the smallest square with 64×64 superblocks, and 1920×1080 is just past the upper limit even
  // with 16 threads.
  const Case cases[] = {
      {1280, 720, 4, 9, AV1E_SET_TILE_COLUMNS, 2, AOM_SUPERBLOCK_SIZE_64X64},
      {1280, 720, 2, 9, AV1E_SET_TILE_COLUMNS, 1, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {640, 480, 4, 9, AV1E_SET_TILE_ROWS, 2, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {640, 360, 4, 9, AV1E_SET_TILE_ROWS, 2, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {640, 480, 8, 9, AV1E_SET_TILE_COLUMNS, 3, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {200, 200, 1, 8, AV1E_SET_TILE_COLUMNS, 0, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {240, 240, 3, 8, AV1E_SET_TILE_COLUMNS, 2, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {241, 240, 4, 9, AV1E_SET_TILE_COLUMNS, 2, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {720, 720, 4, 9, AV1E_SET_TILE_COLUMNS, 2, AOM_SUPERBLOCK_SIZE_64X64},
      {1920, 1080, 16, 9, AV1E_SET_TILE_COLUMNS, 4, AOM_SUPERBLOCK_SIZE_DYNAMIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.threads << " threads");
    const auto controls = aom_controls(c.w, c.h, c.threads);
    // Pins the table's length, so adding or dropping a control has to be done here too.
    ASSERT_EQ(controls.size(), 41u);
    std::map<int, int> by_id(controls.begin(), controls.end());
    EXPECT_EQ(controls[0], (std::pair<int, int>{AOME_SET_CPUUSED, c.speed}));
    // Position 12 is the tile control; the table's order is part of what is checked, since the
    // controls are applied in that order.
    EXPECT_EQ(controls[12], (std::pair<int, int>{c.tile_control, c.tiles}));
    // The control for the other tile direction must be absent altogether, not merely set to 0.
    EXPECT_EQ(by_id.count(c.tile_control == AV1E_SET_TILE_ROWS ? AV1E_SET_TILE_COLUMNS
                                                               : AV1E_SET_TILE_ROWS),
              0u);
    EXPECT_EQ(by_id.at(AV1E_SET_SUPERBLOCK_SIZE), c.superblock);
    EXPECT_EQ(by_id.at(AV1E_SET_TUNE_CONTENT), AOM_CONTENT_SCREEN);
    EXPECT_EQ(controls.back(), (std::pair<int, int>{AV1E_SET_MAX_REFERENCE_FRAMES, 3}));
  }
}

TEST(AomEncoderTest, SettingsAndQualityChange) {
  // Empties the log, so the count below sees just what building this encoder writes.
  LogCapture::get().take();
  auto av1 = make(1920, 1080, false, 1.0f, std::nullopt, 4);
  ASSERT_TRUE(av1);
  // Every control id of the table is one this libaom knows.
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Failed to call call_aom_allow_err"), 0u);
  // A reference to the encoder's live record: it shows the new values once set_quality succeeds,
  // hence the copy taken before that call.
  const aom_codec_enc_cfg_t& cfg = av1->config();
  EXPECT_EQ(cfg.g_usage, static_cast<unsigned>(AOM_USAGE_REALTIME));
  EXPECT_EQ(cfg.g_threads, 4u);
  EXPECT_EQ(cfg.g_profile, 0u);
  EXPECT_EQ(cfg.g_input_bit_depth, 8u);
  EXPECT_EQ(cfg.g_timebase.den, 1000);
  EXPECT_EQ(cfg.g_lag_in_frames, 0u);
  EXPECT_EQ(cfg.g_pass, AOM_RC_ONE_PASS);
  EXPECT_EQ(cfg.rc_end_usage, AOM_CBR);
  // The quantizer range and the bit rate come from set_rate_control for ratio 1.0. Ratio 2.0 below
  // shifts the range down by ten, to 5 and 25, and doubles 2073 to 4146.
  EXPECT_EQ(cfg.rc_min_quantizer, 15u);
  EXPECT_EQ(cfg.rc_max_quantizer, 35u);
  EXPECT_EQ(av1->bitrate(), 2073u);
  EXPECT_EQ(cfg.rc_buf_sz, 1000u);
  EXPECT_EQ(cfg.rc_buf_initial_sz, 600u);
  EXPECT_EQ(cfg.rc_buf_optimal_sz, 600u);
  EXPECT_EQ(cfg.kf_mode, AOM_KF_DISABLED);
  EXPECT_EQ(av1->yuv_layout().stride.size(), 3u);

  const aom_codec_enc_cfg_t before = cfg;
  ASSERT_TRUE(av1->set_quality(2.0f));
  const aom_codec_enc_cfg_t after = av1->config();
  EXPECT_EQ(after.rc_min_quantizer, 5u);
  EXPECT_EQ(after.rc_max_quantizer, 25u);
  EXPECT_EQ(av1->bitrate(), 4146u);
  // Guards against a quality change that disturbs the rest of the configuration, such as threads,
  // buffers or key frame mode.
  EXPECT_TRUE(codec_test::same_but_rate(after, before));

  // The opposite choices to the first encoder: 4:4:4 input raises the profile to 1, and an
  // interval of 240 must leave key frames enabled.
  auto recording = make(640, 480, true, 1.0f, 240u);
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->config().g_profile, 1u);
  EXPECT_EQ(recording->config().kf_min_dist, 0u);
  EXPECT_EQ(recording->config().kf_max_dist, 240u);
  EXPECT_NE(recording->config().kf_mode, AOM_KF_DISABLED);
  EXPECT_EQ(recording->yuv_layout().pixfmt, Pixfmt::kI444);
}

TEST(AomEncoderTest, InputMustCoverThePlanes) {
  struct Case {
    std::uint32_t w, h;
    bool i444;
    std::size_t needed;
  };
  // Rows are padded to 64 bytes. 1920 is already a multiple, so 1920 × 1080 × 3 / 2 holds. 1366
  // becomes 1408, and 1408 × 768 × 3 / 2 is 1,622,016. For 641×481 the luma stride is 704 over 482
  // rows, the height being rounded up to even, and each chroma plane is 352 × 241.
  const Case cases[] = {
      {1920, 1080, false, 3'110'400},
      {1366, 768, false, 1'622'016},
      {1366, 768, true, 1408u * 768 * 3},
      {641, 481, false, 704 * 482 + 2 * 352 * 241},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " i444 " << c.i444);
    auto encoder = make(c.w, c.h, c.i444);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->input_extent(), c.needed);
    auto frame = codec_test::encode_at_extent(*encoder, c.needed);
    ASSERT_TRUE(frame) << frame.error().message();
    ASSERT_TRUE(frame->has_av1s());
    // The opening frame must be a key frame although make() leaves automatic key frames disabled
    // by default; a decoder could not start otherwise.
    EXPECT_TRUE(frame->av1s().frames.at(0).key);
  }
  auto encoder = make(64, 64, false);
  ASSERT_TRUE(encoder);
  codec_test::expect_refuses_texture(*encoder);
}

// Encoded frames decoded by our Decoder, by libaom and by dav1d: the same pictures, close to
// the source.
TEST(AomEncoderTest, RoundTripsDecodeAlikeEverywhere) {
  // 1366 brings row padding and 641×481 brings odd sides, where chroma has to be rounded up; the
  // other two sizes need neither.
  for (auto [w, h] : {std::pair{640u, 480u}, {1366u, 768u}, {1920u, 1080u}, {641u, 481u}})
    for (bool i444 : {false, true}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << (i444 ? " I444" : " I420"));
      auto encoder = make(w, h, i444, 2.0f);
      ASSERT_TRUE(encoder);
      codec_test::expect_round_trip(*encoder, CodecFormat::kAV1, w, h, i444);
    }
}

// A screen that changes in small blocks (a counter's 16x16 cells beside a moving box and noise):
// every picture decodes to its own frame's counter, at the session's first ratio and the best one,
// with the thread counts the load gives. An encoder that keeps blocks of the previous picture
// shows another frame's value.
TEST(AomEncoderTest, CounterPicturesDecodeToTheirOwnFrame) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  constexpr int kFrames = 30;
  // The thread counts also change the tile split: two columns in the first run, four in the
  // second.
  for (auto [threads, ratio] : {std::pair{2u, 0.67f}, {4u, 2.0f}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, ratio " << ratio);
    auto encoder = make(kW, kH, false, ratio, std::nullopt, threads);
    ASSERT_TRUE(encoder);
    std::vector<vqz::EncodedVideoFrame> coded;
    for (int f = 0; f < kFrames; ++f) {
      const auto yuv = codec_test::to_layout(
          codec_test::counter_scene(kW, kH, static_cast<std::uint32_t>(f)), encoder->yuv_layout());
      // Stamps of 33 ms per frame stand for about 30 pictures a second, which the rate control
      // uses to share out its bits.
      auto frame = encoder->encode_to_video_frame(EncodeInput::from_yuv(yuv), 33 * f);
      ASSERT_TRUE(frame) << frame.error().message();
      // One call may return more than one coded frame, so all are appended in order and decoded
      // together as a single stream.
      for (const auto& one : frame->av1s().frames) coded.push_back(one);
    }
    auto decoded = codec_test::decode_with_libaom(coded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // One picture out per picture in; without this the index comparison below would not line up.
    ASSERT_EQ(decoded->size(), std::size_t{kFrames});
    std::string wrong;
    for (std::size_t i = 0; i < decoded->size(); ++i) {
      const auto counter = codec_test::read_counter((*decoded)[i]);
      // An unreadable counter is an empty optional, which compares unequal to any index and so
      // counts as wrong. Mismatches are gathered instead of stopping at the first: " 7:6" would
      // mean that picture 7 shows the counter of picture 6.
      if (counter != i)
        wrong += fmt::format(" {}:{}", i, counter ? std::to_string(*counter) : "unreadable");
    }
    EXPECT_EQ(wrong, "") << "pictures that show another frame's counter (frame:counter)";
  }
}

TEST(AomEncoderTest, DetailedFramesAtSmallSizes) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (auto [w, h] : {std::pair{640u, 480u}, {900u, 200u}, {64u, 64u}})
    for (bool i444 : {false, true}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << (i444 ? " I444" : " I420"));
      // Eight threads ask for a tile exponent of 3 even at 64 pixels wide, so this also covers
      // pictures too small to be split that far.
      auto encoder = make(w, h, i444, 2.0f, std::nullopt, 8);
      ASSERT_TRUE(encoder);
      // Fills the whole extent, row padding included, with noise, which is about the hardest input
      // to compress.
      std::vector<std::uint8_t> noise(encoder->input_extent());
      for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
      auto frame = encoder->encode_to_video_frame(EncodeInput::from_yuv(noise), 0);
      ASSERT_TRUE(frame) << frame.error().message();
      auto decoded = codec_test::decode_with_dav1d(frame->av1s().frames);
      ASSERT_TRUE(decoded && decoded->size() == 1u);
    }
}

TEST(AomEncoderTest, I444KeepsColouredText) {
  const codec_test::Picture text = codec_test::coloured_text(640, 480);
  double psnr[2] = {0, 0};
  for (bool i444 : {false, true}) {
    auto encoder = make(640, 480, i444, 2.0f);
    ASSERT_TRUE(encoder);
    const auto yuv = codec_test::to_layout(text, encoder->yuv_layout());
    auto frame = encoder->encode_to_video_frame(EncodeInput::from_yuv(yuv), 0);
    ASSERT_TRUE(frame) << frame.error().message();
    auto decoded = codec_test::decode_with_dav1d(frame->av1s().frames);
    ASSERT_TRUE(decoded && decoded->size() == 1u);
    // The bool serves as the index: 0 holds the I420 result and 1 the I444 one.
    psnr[i444] = codec_test::rgb_psnr(decoded->front(), text);
  }
  // I420 keeps one chroma sample for four pixels, which smears thin coloured strokes. I444 must
  // win by more than 4 dB, so a 4:4:4 path that quietly lost chroma detail would fail here.
  EXPECT_GT(psnr[1], psnr[0] + 4.0) << "I420 " << psnr[0] << " dB, I444 " << psnr[1] << " dB";
}

// A probe whose steps take the scripted times on a fake clock.
class ScriptedProbe : public Av1SelfTestProbe {
 public:
  struct Step {
    int ms;
    bool ok = true;
  };
  // The default of -1 equals no frame index, so prepare() succeeds throughout unless a test names
  // a frame.
  ScriptedProbe(base::FakeClock& clock, std::vector<Step> steps, bool opens = true,
                int fail_prepare_at = -1)
      : clock_(clock), steps_(std::move(steps)), opens_(opens), fail_prepare_at_(fail_prepare_at) {}

  bool open() override { return opens_; }
  bool prepare(int index) override {
    clock_.advance(std::chrono::milliseconds(5));  // painting is not timed
    return index != fail_prepare_at_;
  }
  // The stamp is recorded first, so the number of stamps picks the step and also tells the test
  // how many encodes ran. The clock advances for failing steps as well, and at() throws if the
  // verdict asks for more frames than were scripted.
  bool encode(std::int64_t ms) override {
    stamps.push_back(ms);
    const Step step = steps_.at(stamps.size() - 1);
    clock_.advance(std::chrono::milliseconds(step.ms));
    return step.ok;
  }
  std::vector<std::int64_t> stamps;

 private:
  // Held by reference: it must be the very clock passed to av1_self_test_verdict, or the scripted
  // durations would not be measured, and it must outlive the probe.
  base::FakeClock& clock_;
  std::vector<Step> steps_;
  bool opens_;
  int fail_prepare_at_;
};

TEST(Av1SelfTest, VerdictsFromTimings) {
  // `failing` counts over the whole run: 0 is the key frame, 4 is the fourth following frame, and
  // -1 lets each step succeed.
  auto steps = [](int key, std::vector<int> rest, int failing = -1) {
    std::vector<ScriptedProbe::Step> out{{key, failing != 0}};
    for (std::size_t i = 0; i < rest.size(); ++i)
      out.push_back({rest[i], static_cast<int>(i) + 1 != failing});
    return out;
  };
  const std::vector<int> fast(9, 10);
  struct Case {
    const char* name;
    std::vector<ScriptedProbe::Step> steps;
    std::string verdict;
    std::size_t encodes;
    bool opens = true;
    int fail_prepare_at = -1;
  };
  // Each limit is tried from both sides. One slow frame can be outweighed: 80 + 8 × 20 is 240 ms,
  // about 26.7 ms over nine. A quick failure lowers the average too: 8 × 25 + 1 is 201 ms, about
  // 22.3 ms. A conversion that fails at frame 3 leaves three encodes, those of frames 0 to 2.
  const std::vector<Case> cases = {
      {"slow key frame, fast following frames", steps(95, fast), "N", 10},
      {"following frames average exactly 30 ms", steps(80, std::vector<int>(9, 30)), "N", 10},
      {"following frames average 29 ms", steps(80, std::vector<int>(9, 29)), "Y", 10},
      {"key frame just under", steps(89, {29, 29, 29, 29, 29, 29, 29, 29, 29}), "Y", 10},
      {"key frame exactly 90 ms", steps(90, fast), "N", 10},
      {"uneven frames averaging under 30", steps(10, {80, 20, 20, 20, 20, 20, 20, 20, 20}), "Y",
       10},
      {"first encode fails", steps(10, fast, 0), "N", 1},
      // A later failure still costs its time: 8 × 25 + 100 over 9 is 33 ms.
      {"later failure counts its time", steps(10, {25, 25, 25, 100, 25, 25, 25, 25, 25}, 4), "N",
       10},
      {"later failure that was quick", steps(10, {25, 25, 25, 1, 25, 25, 25, 25, 25}, 4), "Y", 10},
      {"encoder cannot be built", steps(10, fast), "N", 0, false},
      {"conversion fails", steps(10, fast), "N", 3, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    ScriptedProbe probe(clock, c.steps, c.opens, c.fail_prepare_at);
    EXPECT_EQ(av1_self_test_verdict(probe, clock), c.verdict);
    // Shows where the run stopped: a first-encode failure ends after one, while later failures
    // still go through all ten.
    EXPECT_EQ(probe.stamps.size(), c.encodes);
    // The time stamps are the milliseconds since the start, painting included.
    if (c.encodes >= 2) {
      EXPECT_EQ(probe.stamps[0], 5);
      // Painting frame 0, encoding it and painting frame 1 all come before the second stamp: with
      // a 95 ms key frame it is 5 + 95 + 5, or 105.
      EXPECT_EQ(probe.stamps[1], 5 + c.steps[0].ms + 5);
    }
  }
}

TEST(Av1SelfTest, RealRunStoresItsVerdict) {
  codec_test::MemoryOptions options;
  LogCapture::get().take();
  av1_encoder_self_test(options);
  const std::string verdict = options.get_option(kAv1TestOption);
  // The verdict depends on the machine's speed, so either letter passes.
  EXPECT_TRUE(verdict == "Y" || verdict == "N") << verdict;
  // The timing line is written after the tenth frame, so finding it once proves that the encoder
  // opened and the first encode succeeded, and that an "N" came from timing alone.
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "av1 time: key: "), 1u);
}

TEST(Av1SelfTest, StartsOncePerProcessWhileNoVerdictIsStored) {
  auto decided = std::make_shared<codec_test::MemoryOptions>();
  // Even a stored "N" counts as decided, so the test is not repeated and the start flag stays
  // untouched for the part below.
  decided->set_option(kAv1TestOption, "N");
  LogCapture::get().take();
  EXPECT_FALSE(av1_self_test_start(decided));
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "skip test av1"), 1u);

  auto fresh = std::make_shared<codec_test::MemoryOptions>();
  EXPECT_TRUE(av1_self_test_start(fresh));
  // A second start in the same process runs nothing, even before the first has stored.
  EXPECT_FALSE(av1_self_test_start(std::make_shared<codec_test::MemoryOptions>()));
  // The thread is detached and cannot be joined, so the stored option is the one sign that it has
  // finished.
  test_support::wait_until([&] { return !fresh->get_option(kAv1TestOption).empty(); },
                           std::chrono::minutes(1), std::chrono::milliseconds(20));
  const std::string verdict = fresh->get_option(kAv1TestOption);
  EXPECT_TRUE(verdict == "Y" || verdict == "N") << verdict;
  // Drops the lines the background run has logged, so that a later test does not count them.
  LogCapture::get().take();
}

}  // namespace
}  // namespace pixora::common

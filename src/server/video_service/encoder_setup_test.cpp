#include "src/server/video_service/encoder_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::server::video_service {
namespace {

namespace pc = pixora::common;
using vqz_common::log::LogCapture;

class MemoryOptions : public pc::CodecOptions {
 public:
  std::string get_option(const std::string& key) override { return values[key]; }
  void set_option(const std::string& key, const std::string& value) override {
    values[key] = value;
  }
  std::map<std::string, std::string> values;
};

vqz::SupportedDecoding peer(vqz::SupportedDecoding::PreferCodec prefer, bool prefer_i444) {
  vqz::SupportedDecoding decoding;
  decoding.ability_vp9 = 1;
  decoding.ability_vp8 = 1;
  decoding.ability_av1 = 1;
  decoding.prefer = prefer;
  decoding.prefer_chroma = prefer_i444 ? vqz::Chroma::I444 : vqz::Chroma::I420;
  vqz::CodecAbility i444;
  i444.vp9 = true;
  i444.av1 = true;
  decoding.i444 = i444;
  return decoding;
}

struct Rig {
  MemoryOptions options;
  pc::CodecNegotiation negotiation{options, [] { return std::uint64_t{16} << 30; }};
  test_support::TempDir dir;
  bool upload = false;
  bool uploader_starts = true;
  int uploader_starts_asked = 0;
  std::vector<pc::RecordState> uploaded;
  EncoderSetupPorts ports{negotiation, [] { return std::string("123456789"); },
                          [this] { return (dir.path() / "videos").string(); },
                          [this] { return upload; },
                          [this]() -> std::optional<pc::RecordStateSender> {
                            ++uploader_starts_asked;
                            if (!uploader_starts) return std::nullopt;
                            return [this](pc::RecordState state) { uploaded.push_back(state); };
                          }};
};

// One frame through the set-up's encoder into its recorder; the recording's file name.
std::string record_one_frame(EncoderSetup& setup, std::uint32_t w, std::uint32_t h) {
  const pc::YuvLayout layout = setup.encoder->yuv_layout();
  std::vector<std::uint8_t> yuv(layout.stride[0] * layout.h * 3, 80);
  auto frame = setup.encoder->encode_to_video_frame(pc::EncodeInput::from_yuv(yuv), 0);
  EXPECT_TRUE(frame) << frame.error().message();
  std::lock_guard lock(setup.recorder->mutex);
  if (!frame || !setup.recorder->recorder) return "";
  auto written = setup.recorder->recorder->write_frame(*frame, w, h);
  EXPECT_TRUE(written) << written.error().message();
  const auto& current = setup.recorder->recorder->current();
  return current ? std::filesystem::path(current->filename).filename().string() : "";
}

TEST(EncoderSetupTest, NegotiatedFormatAndRecordingFlags) {
  struct Case {
    const char* name;
    vqz::SupportedDecoding::PreferCodec prefer;
    bool client_record, record_incoming;
    pc::CodecFormat format;
    bool keyframes;
  };
  using P = vqz::SupportedDecoding::PreferCodec;
  const Case cases[] = {
      {"VP8, nothing recorded", P::VP8, false, false, pc::CodecFormat::kVP8, false},
      {"VP9, the peer records", P::VP9, true, false, pc::CodecFormat::kVP9, true},
      {"AV1, this side records", P::AV1, false, true, pc::CodecFormat::kAV1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.negotiation.encoder_update_format(pc::PeerDecodingUpdate::update(1, peer(c.prefer, false)));
    LogCapture::get().take();
    auto setup =
        setup_encoder(rig.ports, 320, 240, 1.0f, c.client_record, c.record_incoming, false, 1);
    ASSERT_TRUE(setup) << setup.error().message();
    EXPECT_EQ(setup->codec_format, c.format);
    EXPECT_EQ(pc::encoder_config_format(setup->config), c.format);
    const auto interval =
        std::visit([](const auto& config) { return config.keyframe_interval; }, setup->config);
    EXPECT_EQ(interval, c.keyframes ? std::optional<std::uint32_t>(240) : std::nullopt);
    EXPECT_FALSE(setup->use_i444);
    EXPECT_EQ(setup->recorder->recorder.has_value(), c.record_incoming);
    // The negotiated format already named the encoded one: no fallback line.
    const auto lines = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(lines, "codec fallback"), 0u);
    EXPECT_EQ(LogCapture::count(lines, "new encoder: "), 1u);
    EXPECT_EQ(rig.uploader_starts_asked, 0);
  }
}

TEST(EncoderSetupTest, IncomingRecordingWithAndWithoutUpload) {
  struct Case {
    const char* name;
    bool upload, uploader_starts;
    int asked;
    bool uploaded;
  };
  const Case cases[] = {
      {"upload off: no sender, no uploader", false, true, 0, false},
      {"upload on", true, true, 1, true},
      {"upload on, no thread for the uploader: recorded all the same", true, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.upload = c.upload;
    rig.uploader_starts = c.uploader_starts;
    auto setup = setup_encoder(rig.ports, 320, 240, 1.0f, false, true, false, 2);
    ASSERT_TRUE(setup) << setup.error().message();
    EXPECT_EQ(setup->codec_format, pc::CodecFormat::kVP9);
    const std::string name = record_one_frame(*setup, 320, 240);
    EXPECT_EQ(name.rfind("incoming_123456789_", 0), 0u) << name;
    EXPECT_NE(name.find("_display2_vp9.webm"), std::string::npos) << name;
    EXPECT_EQ(rig.uploader_starts_asked, c.asked);
    EXPECT_EQ(!rig.uploaded.empty(), c.uploaded);
    if (c.uploaded) {
      EXPECT_EQ(rig.uploaded.front().kind, pc::RecordState::Kind::kNewFile);
    }
  }
}

TEST(EncoderSetupTest, I444OnlyWhenEveryPeerWantsAndDecodesIt) {
  Rig rig;
  using P = vqz::SupportedDecoding::PreferCodec;
  rig.negotiation.encoder_update_format(pc::PeerDecodingUpdate::update(1, peer(P::VP9, true)));
  rig.negotiation.encoder_update_format(pc::PeerDecodingUpdate::update(2, peer(P::VP9, false)));
  auto mixed = setup_encoder(rig.ports, 320, 240, 1.0f, false, false, false, 0);
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->use_i444);
  EXPECT_EQ(mixed->encoder->yuv_layout().pixfmt, pc::Pixfmt::kI420);

  rig.negotiation.encoder_update_format(pc::PeerDecodingUpdate::update(2, peer(P::VP9, true)));
  auto all = setup_encoder(rig.ports, 320, 240, 1.0f, false, false, false, 0);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->use_i444);
  EXPECT_EQ(all->encoder->yuv_layout().pixfmt, pc::Pixfmt::kI444);
}

TEST(EncoderSetupTest, EncoderErrorsComeBackUnchanged) {
  Rig rig;
  rig.negotiation.encoder_update_format(
      pc::PeerDecodingUpdate::update(1, peer(vqz::SupportedDecoding::PreferCodec::AV1, false)));
  rig.ports.make_encoder = [](const pc::EncoderConfig&, bool) -> base::Result<pc::Encoder> {
    return base::make_error("errcode=8 pixora::common::aom:libs/pixora/src/common/aom:1:1");
  };
  auto setup = setup_encoder(rig.ports, 320, 240, 1.0f, false, true, false, 0);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message(),
            "errcode=8 pixora::common::aom:libs/pixora/src/common/aom:1:1");
  // The format stays what the config encodes; the video service falls back from here.
  EXPECT_EQ(rig.negotiation.negotiated_codec(), pc::CodecFormat::kAV1);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "videos"));
}

}  // namespace
}  // namespace libquorvane::server::video_service

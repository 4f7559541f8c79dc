#include "src/server/video_service/video_port.h"

#include <gtest/gtest.h>

#include <map>

#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::video_service {
namespace {

namespace pc = pixora::common;

class MemoryOptions final : public pc::CodecOptions {
 public:
  std::string get_option(const std::string& key) override { return values[key]; }
  void set_option(const std::string& key, const std::string& value) override {
    values[key] = value;
  }
  std::map<std::string, std::string> values;
};

class VideoPortTest : public ::testing::Test {
 protected:
  VideoPortTest() : port_(make_deps()) {}

  VideoPortDeps make_deps() {
    VideoPortDeps deps;
    deps.registry = &registry_;
    deps.qos = &qos_;
    deps.negotiation = &negotiation_;
    deps.make_service = [this](interfaces::VideoSource source, std::size_t index) {
      made_.emplace_back(source, index);
      return VideoService{
          service::PlainServiceHandle::create(video_service_name(source, index), true), index,
          source};
    };
    deps.camera_count = [] { return std::size_t{2}; };
    return deps;
  }

  base::FakeClock clock_;
  VideoRegistry registry_{[](interfaces::VideoSource, std::size_t index) { return index < 3; }};
  video_qos::QosController qos_{clock_, [](std::string_view) { return std::string(); }};
  MemoryOptions options_;
  pc::CodecNegotiation negotiation_{options_, [] { return std::uint64_t{16} << 30; }};
  std::vector<std::pair<interfaces::VideoSource, std::size_t>> made_;
  VideoPort port_;
};

TEST_F(VideoPortTest, FeedbackReachesTheDisplaysChannel) {
  registry_.ensure_channel(1);
  const auto queued = std::chrono::steady_clock::now();
  port_.frame_feedback(1, 5, queued);
  port_.frame_feedback(-1, 5, queued);
  auto note = registry_.channel(1)->receiver.try_receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->conn_id, 5);
  EXPECT_EQ(note->sent_at, queued);
  EXPECT_FALSE(registry_.channel(1)->receiver.try_receive());
}

// A connection that ends: every display it watched hears of it (no time), its screenshot
// requests go, and its decoding abilities no longer count.
TEST_F(VideoPortTest, ConnectionGone) {
  for (std::size_t i : {0, 1}) registry_.ensure_channel(i);
  registry_.set_display_connections(0, {5});
  registry_.set_display_connections(1, {6});
  auto reply = std::make_shared<service::testing::RecordingSender>();
  ASSERT_TRUE(registry_.request_screenshot(interfaces::VideoSource::kMonitor, 2, 5, "s", reply));
  vqz::SupportedDecoding vp8;
  vp8.ability_vp8 = vp8.ability_vp9 = 1;
  vp8.prefer = vqz::SupportedDecoding::PreferCodec::VP8;
  port_.update_decoding(5, vp8);
  EXPECT_EQ(negotiation_.negotiated_codec(), pc::CodecFormat::kVP8);

  qos_.lock().qos_add_user(5);
  port_.connection_gone(5);
  EXPECT_FALSE(qos_.lock().state().users.contains(5));
  auto note = registry_.channel(0)->receiver.try_receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->conn_id, 5);
  EXPECT_FALSE(note->sent_at);
  EXPECT_FALSE(registry_.channel(1)->receiver.try_receive());
  EXPECT_FALSE(registry_.take_pending_screenshot(interfaces::VideoSource::kMonitor, 2));
  EXPECT_EQ(reply.use_count(), 1);
  EXPECT_EQ(negotiation_.negotiated_codec(), pc::CodecFormat::kVP9);
}

TEST_F(VideoPortTest, QualityWishesReachTheController) {
  qos_.lock().qos_add_user(3);
  port_.set_image_quality(3, {interfaces::ImageQualityChoice::Kind::kCustom, 2.5}, 100);
  EXPECT_EQ(qos_.lock().qos_target_quality(), video_qos::TargetQuality::custom(2.5f));
  port_.set_image_quality(3, {interfaces::ImageQualityChoice::Kind::kBest, 1.5}, 200);
  EXPECT_EQ(qos_.lock().qos_target_quality(), video_qos::TargetQuality::best());
  port_.set_custom_fps(3, 12);
  EXPECT_EQ(qos_.lock().state().users.at(3).custom_fps, 12u);
  port_.set_record(3, true);
  EXPECT_TRUE(qos_.lock().qos_any_recording());
  qos_.lock().qos_set_bitrate(1234);
  EXPECT_EQ(port_.target_bitrate(), 1234u);
}

TEST_F(VideoPortTest, ServicesAndCaptureRequests) {
  auto made = port_.video_service_new(interfaces::VideoSource::kCamera, 1);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name(), "camera1");
  EXPECT_EQ(made_, (std::vector<std::pair<interfaces::VideoSource, std::size_t>>{
                       {interfaces::VideoSource::kCamera, 1}}));
  EXPECT_EQ(port_.camera_count(), 2u);

  auto channel = vqz_common::runtime::make_unbounded_channel<interfaces::CaptureReply>(
      boost::asio::system_executor());
  port_.hand_capture_request("monitor0", {"r1"}, channel.sender);
  auto answer = channel.receiver.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, "r1");
  EXPECT_FALSE(answer->error.empty());
  EXPECT_TRUE(answer->image.empty());
}

// The session services of connection 5: its screenshot requests wait in the registry under its
// id (only for a display or camera that exists) and go when it ends; its peer's
// acknowledgement reaches every display whose last frame went to it.
TEST_F(VideoPortTest, SessionServicesScreenshotsAndAcknowledgements) {
  // The program's own services below: this desktop's clipboard is not touched.
  clipboard::ClipboardWriter clipboard_writer{[](const std::vector<vqz::Clipboard>&, bool) {}};
  auto services = video_session_services(
      std::make_shared<interfaces::ProgramSessionServices>(clipboard_writer), 5, registry_);
  auto reply = std::make_shared<service::testing::RecordingSender>();
  services->register_screenshot(false, 2, "sid-1", reply);
  services->register_screenshot(true, 7, "sid-2", reply);
  services->register_screenshot(false, -3, "sid-3", reply);
  EXPECT_FALSE(registry_.take_pending_screenshot(interfaces::VideoSource::kCamera, 7));
  auto taken = registry_.take_pending_screenshot(interfaces::VideoSource::kMonitor, 2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sid, "sid-1");
  EXPECT_EQ(taken->conn_id, 5);

  services->register_screenshot(true, 1, "sid-4", reply);
  port_.connection_gone(5);
  EXPECT_FALSE(registry_.take_pending_screenshot(interfaces::VideoSource::kCamera, 1));

  registry_.ensure_channel(0);
  registry_.set_display_connections(0, {5});
  const auto before = std::chrono::steady_clock::now();
  services->video_received(5, 0);
  auto note = registry_.channel(0)->receiver.try_receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->conn_id, 5);
  ASSERT_TRUE(note->sent_at);
  EXPECT_GE(*note->sent_at, before);
}

}  // namespace
}  // namespace libquorvane::server::video_service

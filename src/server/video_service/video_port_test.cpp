#include "src/server/video_service/video_port.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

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

  // A capture waits in the registry for the named source's next frame; a name that stands for
  // no source closes the reply channel unanswered.
  for (const char* name : {"camera1", "monitor", "monitor-1", "monitor1x", "screen0", ""}) {
    SCOPED_TRACE(name);
    auto channel = vqz_common::runtime::make_unbounded_channel<interfaces::CaptureReply>(
        boost::asio::system_executor());
    port_.hand_capture_request(name, {"r1"}, std::move(channel.sender));
    EXPECT_FALSE(channel.receiver.try_receive());
    const bool kept = std::string_view(name) == "camera1";
    EXPECT_EQ(channel.receiver.closed(), !kept);
  }
  auto waiting = registry_.take_pending_captures(interfaces::VideoSource::kCamera, 1);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].request.id, "r1");
  EXPECT_EQ(video_service_source("monitor12"),
            (std::pair{interfaces::VideoSource::kMonitor, std::size_t{12}}));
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

// Two X11 displays whose modes the test records.
class TwoDisplays final : public display_service::DisplaySources,
                          public display_service::DisplayModes {
 public:
  std::vector<pc::Display> displays;
  std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> changes;

  TwoDisplays() {
    for (auto [name, x] : {std::pair<const char*, std::int16_t>{"DUMMY0", 0}, {"DUMMY1", 1920}}) {
      pc::X11Display d;
      d.name = name;
      d.x = x;
      d.width = 1920;
      d.height = 1080;
      displays.push_back(d);
    }
  }
  base::Result<std::vector<pc::Display>> display_list_all() override { return displays; }
  bool is_x11() override { return true; }
  bool is_server_role() override { return true; }
  base::Result<std::vector<pixora::wayland::WaylandDisplayInfo>> wayland_outputs() override {
    return std::vector<pixora::wayland::WaylandDisplayInfo>{};
  }
  std::size_t wayland_display_count() override { return 0; }
  std::vector<vqz::DisplayInfo> camera_list() override { return {}; }
  std::optional<vqz::Resolution> camera_resolution(std::size_t) override { return std::nullopt; }
  std::vector<vqz::Resolution> resolutions(std::string_view) override {
    vqz::Resolution r;
    r.width = 1280;
    r.height = 720;
    return {r};
  }
  base::Result<void> change_resolution(std::string_view name, std::int32_t w,
                                       std::int32_t h) override {
    changes.emplace_back(std::string(name), w, h);
    return {};
  }
};

// With the server's display service and cursor cache handed in, a connection's display switch is
// answered with the display's record, its resolution changes (the current display's, a named
// one's, and a restore) reach the display's modes, and a cursor image by id comes from the cache;
// indexes and ids that do not exist give nothing.
TEST_F(VideoPortTest, SessionServicesAnswerDisplaysResolutionsAndCursorsFromTheServer) {
  auto desktop = std::make_shared<TwoDisplays>();
  display_service::DisplayServiceDeps deps;
  deps.sources = desktop;
  deps.modes = desktop;
  display_service::DisplayService display(std::move(deps));
  display.display_list_update(desktop->displays);
  cursor_service::CursorCache cursors;
  vqz::Message cursor;
  cursor.mut_cursor_data().id = 42;
  cursor.mut_cursor_data().width = 16;
  cursor.mut_cursor_data().colors = base::proto::Bytes(std::string_view("rgba"));
  cursors.insert(std::make_shared<const vqz::Message>(cursor));

  clipboard::ClipboardWriter clipboard_writer{[](const std::vector<vqz::Clipboard>&, bool) {}};
  auto services =
      video_session_services(std::make_shared<interfaces::ProgramSessionServices>(clipboard_writer),
                             5, registry_, VideoSessionParts{&display, &cursors});

  auto info = services->display_info(1, false);
  ASSERT_TRUE(info && info->has_misc() && info->misc().has_switch_display());
  const auto& sw = info->misc().switch_display();
  EXPECT_EQ(sw.display, 1);
  EXPECT_EQ(sw.x, 1920);
  EXPECT_EQ(sw.width, 1920);
  ASSERT_EQ(sw.resolutions->resolutions.size(), 1u);
  EXPECT_EQ(sw.resolutions->resolutions[0].width, 1280);
  EXPECT_FALSE(services->display_info(2, false));
  EXPECT_FALSE(services->display_info(-1, false));

  vqz::Resolution small;
  small.width = 1280;
  small.height = 720;
  services->change_resolution(1, std::nullopt, small);   // the current display
  services->change_resolution(1, 0, small);              // a named one
  services->change_resolution(-1, std::nullopt, small);  // no display: nothing
  services->change_resolution(0, 7, small);              // out of range: nothing
  services->change_resolution(0, 1, std::nullopt);       // back to what it was
  const std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> want = {
      {"DUMMY1", 1280, 720}, {"DUMMY0", 1280, 720}, {"DUMMY1", 1920, 1080}};
  EXPECT_EQ(desktop->changes, want);

  auto image = services->cursor_data(42);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16);
  EXPECT_FALSE(services->cursor_data(43));
}

}  // namespace
}  // namespace libquorvane::server::video_service

#include "src/server/video_service/video_delivery.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::video_service {
namespace {

namespace pc = pixora::common;
using service::testing::RecordingSender;
using vqz_common::log::LogCapture;

// Gives the scripted results in order (success: a VP9 frame of one byte per call).
class ScriptedEncoder final : public pc::VideoEncoder {
 public:
  base::Result<vqz::VideoFrame> encode_to_video_frame(const pc::EncodeInput&,
                                                      std::int64_t ms) override {
    ++calls;
    std::string next = script.empty() ? "" : script.front();
    if (!script.empty()) script.pop_front();
    if (!next.empty()) return base::make_error(next);
    vqz::EncodedVideoFrames frames;
    vqz::EncodedVideoFrame one;
    one.pts = ms;
    one.key = true;
    frames.frames.push_back(one);
    vqz::VideoFrame frame;
    frame.set_vp9s(std::move(frames));
    return frame;
  }
  pc::YuvLayout yuv_layout() const override { return {}; }
  base::Result<void> set_quality(float) override { return {}; }
  std::uint32_t bitrate() const override { return 0; }
  bool is_hardware() const override { return hardware; }
  void disable() override { ++disabled; }

  std::deque<std::string> script;  // "" = success, otherwise the error text
  bool hardware = false;
  int calls = 0;
  int disabled = 0;
};

struct Viewer {
  service::ConnectionId id;
  std::shared_ptr<RecordingSender> queue = std::make_shared<RecordingSender>();
};

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    video.service = service::PlainServiceHandle::create("monitor3", true);
    video.index = 3;
  }
  Viewer subscribe(service::ConnectionId id) {
    Viewer viewer{id};
    video.service.record().subscribe({id, viewer.queue, viewer.queue});
    return viewer;
  }
  Viewer established(service::ConnectionId id) {
    Viewer viewer = subscribe(id);
    video.service.record().merge_pending(video.service.record().arrivals_so_far());
    return viewer;
  }
  base::Result<Delivery> deliver(pc::CodecFormat format = pc::CodecFormat::kVP9) {
    return encode_and_deliver_frame(3, video, yuv, 40, encoder, format, nullptr, state, failures,
                                    64, 64);
  }

  VideoService video;
  ScriptedEncoder encoder;
  DeliveryState state;
  pc::EncodeFailures failures;
  std::vector<std::uint8_t> yuv = std::vector<std::uint8_t>(64 * 64 * 3 / 2);
};

TEST_F(DeliveryTest, NewcomersWithoutViewersAreTakenInAndGetTheFrame) {
  Viewer a = subscribe(1);
  Viewer b = subscribe(2);
  auto delivered = deliver();
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(delivered->receivers, (ConnectionIdSet{1, 2}));
  EXPECT_FALSE(delivered->no_output);
  EXPECT_FALSE(state.first_frame);
  EXPECT_TRUE(state.encoded);
  // Both queues hold the same message, its display set to the service's index.
  auto ma = a.queue->messages();
  auto mb = b.queue->messages();
  ASSERT_EQ(ma.size(), 1u);
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(ma[0], mb[0]);
  EXPECT_EQ(ma[0]->video_frame().display, 3);
  EXPECT_EQ(ma[0]->video_frame().vp9s().frames.at(0).pts, 40);
}

TEST_F(DeliveryTest, NewcomerBesideViewersSwitchesBeforeEncoding) {
  Viewer old = established(1);
  ASSERT_TRUE(deliver());
  Viewer fresh = subscribe(2);
  LogCapture::get().take();
  auto delivered = deliver();
  ASSERT_FALSE(delivered);
  EXPECT_TRUE(service::is_switch(delivered.error()));
  EXPECT_EQ(encoder.calls, 1);
  EXPECT_EQ(old.queue->size(), 1u);
  EXPECT_FALSE(video.service.record().has_pending());
  EXPECT_TRUE(video.service.record().is_subscribed(2));
  auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "Call snapshot of monitor3 service"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "switch due to new subscriber"), 1u);
}

// A run made by another switch (a codec change that came with a join) has not given a frame
// yet: its first one is a key frame for viewers and newcomers alike, so they are taken in
// without a second rebuild. Once the encoder gave a frame, the next newcomer switches; a first
// frame that rate control dropped still leaves the encoder's first output to come.
TEST_F(DeliveryTest, NewcomerBeforeTheRunsFirstFrameOutIsTakenInWithoutSwitch) {
  Viewer old = established(1);
  encoder.script = {std::string(pc::kVpxNoOutput), "", ""};
  auto dropped = deliver();
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_TRUE(dropped->no_output);
  Viewer fresh = subscribe(2);
  LogCapture::get().take();
  auto delivered = deliver();
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(delivered->receivers, (ConnectionIdSet{1, 2}));
  auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "Call snapshot of monitor3 service"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "switch due to new subscriber"), 0u);
  ASSERT_EQ(old.queue->size(), 1u);
  ASSERT_EQ(fresh.queue->size(), 1u);
  EXPECT_EQ(old.queue->messages()[0], fresh.queue->messages()[0]);

  Viewer late = subscribe(3);
  auto switched = deliver();
  ASSERT_FALSE(switched);
  EXPECT_TRUE(service::is_switch(switched.error()));
  EXPECT_EQ(encoder.calls, 2);
  EXPECT_TRUE(video.service.record().is_subscribed(3));
}

// A software encoder's results in a row and what each call gives: a frame, nothing (go on), a
// switch (rebuild, then VP9), or the end of the run. A failure of the run's first frame, or a
// third one in a row, starts the failure count again.
TEST_F(DeliveryTest, SoftwareEncoderFailures) {
  struct Step {
    const char* result;  // "" success
    const char* expect;  // "frame", "empty", "no_output", "switch", "vp9", "end"
    std::uint32_t fail_count;
  };
  struct Case {
    const char* name;
    pc::CodecFormat format;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a success ends a streak",
       pc::CodecFormat::kVP8,
       {{"bad", "empty", 0}, {"bad", "empty", 1}, {"", "frame", 0}, {"bad", "empty", 1}}},
      {"rebuild once, then VP9",
       pc::CodecFormat::kVP8,
       {{"bad", "empty", 0},
        {"bad", "empty", 1},
        {"bad", "switch", 2},
        {"bad", "empty", 0},
        {"bad", "empty", 1},
        {"bad", "vp9", 2}}},
      {"VP9 that keeps failing ends the run",
       pc::CodecFormat::kVP9,
       {{"bad", "empty", 0},
        {"bad", "empty", 1},
        {"bad", "switch", 2},
        {"bad", "empty", 0},
        {"bad", "empty", 1},
        {"bad", "end", 2}}},
      {"dropped frames are counted, never switch",
       pc::CodecFormat::kVP9,
       {{"VpxNoOutput", "no_output", 0},
        {"VpxNoOutput", "no_output", 1},
        {"VpxNoOutput", "no_output", 2},
        {"VpxNoOutput", "no_output", 0},
        {"VpxNoOutput", "no_output", 1},
        {"VpxNoOutput", "no_output", 2},
        {"VpxNoOutput", "no_output", 0}}},
      {"asked to switch",
       pc::CodecFormat::kVP9,
       {{"", "frame", 0}, {"ENCODE_NEED_SWITCH", "switch", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoder = ScriptedEncoder{};
    state = DeliveryState{};
    failures = pc::EncodeFailures{};
    video = VideoService{service::PlainServiceHandle::create("monitor3", true), 3};
    established(1);
    for (const Step& step : c.steps) encoder.script.push_back(step.result);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      auto delivered = deliver(c.format);
      const std::string expect = step.expect;
      if (expect == "frame") {
        ASSERT_TRUE(delivered);
        EXPECT_EQ(delivered->receivers, (ConnectionIdSet{1}));
      } else if (expect == "empty" || expect == "no_output") {
        ASSERT_TRUE(delivered);
        EXPECT_TRUE(delivered->receivers.empty());
        EXPECT_EQ(delivered->no_output, expect == "no_output");
      } else if (expect == "end") {
        ASSERT_FALSE(delivered);
        EXPECT_EQ(delivered.error().message(), "encoder keeps failing: bad");
      } else {
        ASSERT_FALSE(delivered);
        EXPECT_TRUE(service::is_switch(delivered.error()));
        EXPECT_EQ(state.fall_back_to_vp9, expect == "vp9");
      }
      EXPECT_EQ(state.encode_fail_count, step.fail_count);
    }
    EXPECT_EQ(encoder.disabled, std::string(c.name) == "asked to switch" ? 1 : 0);
  }
}

TEST_F(DeliveryTest, HardwareEncoderFailingOnTheFirstFrameIsDisabled) {
  encoder.hardware = true;
  encoder.script = {"gpu lost"};
  established(1);
  LogCapture::get().take();
  auto delivered = deliver();
  ASSERT_FALSE(delivered);
  EXPECT_TRUE(service::is_switch(delivered.error()));
  EXPECT_EQ(encoder.disabled, 1);
  EXPECT_EQ(state.encode_fail_count, 0u);
  auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "encode fail: gpu lost, times: 1"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "switch due to encoding fails, first frame: true"), 1u);
}

TEST_F(DeliveryTest, RecorderGetsTheFrameBeforeTheViewers) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "delivery_rec";
  std::filesystem::remove_all(dir);
  Viewer viewer = established(1);
  std::vector<std::size_t> queued_at_new_file;
  pc::RecorderContext ctx;
  ctx.tx = [&](pc::RecordState record) {
    if (record.kind == pc::RecordState::Kind::kNewFile) {
      queued_at_new_file.push_back(viewer.queue->size());
    }
  };
  ctx.id = "123";
  ctx.dir = dir.string();
  ctx.display = 3;
  ctx.server = true;
  auto recorder = std::make_shared<SharedRecorder>();
  recorder->recorder.emplace(ctx);
  auto real = pc::encoder_new(pc::VpxEncoderConfig{64, 64, 1.0f, pc::VpxCodecId::kVP9, {}}, false);
  ASSERT_TRUE(real) << real.error().message();
  auto delivered = encode_and_deliver_frame(3, video, yuv, 0, **real, pc::CodecFormat::kVP9,
                                            recorder, state, failures, 64, 64);
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(queued_at_new_file, (std::vector<std::size_t>{0}));
  EXPECT_EQ(viewer.queue->size(), 1u);
  recorder->recorder.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(DeliveryTest, PrivacyModeChangingHands) {
  Viewer a = established(1);
  Viewer b = established(7);
  Viewer c = established(9);
  int display_checks = 0;
  auto check = [&] { ++display_checks; };

  CapturerInfo info;
  EXPECT_TRUE(privacy_switch_check(video, info, 0, check));
  EXPECT_EQ(display_checks, 0);

  // Taken by 7: everybody else learns it, then the run switches.
  auto taken = privacy_switch_check(video, info, 7, check);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(service::is_switch(taken.error()));
  EXPECT_EQ(display_checks, 1);
  EXPECT_EQ(b.queue->size(), 0u);
  for (Viewer* other : {&a, &c}) {
    auto messages = other->queue->messages();
    ASSERT_EQ(messages.size(), 1u);
    const vqz::BackNotification& notice = messages[0]->misc().back_notification();
    EXPECT_EQ(notice.privacy_mode_state(), vqz::BackNotification_PrivacyModeState::PrvOnByOther);
    EXPECT_TRUE(notice.details.empty());
    EXPECT_TRUE(notice.impl_key.empty());
  }

  // Released while the capturer was made for 7: no notice, a switch.
  info.privacy_mode_id = info.capturer_privacy_mode_id = 7;
  EXPECT_TRUE(privacy_switch_check(video, info, 7, check));
  auto released = privacy_switch_check(video, info, 0, check);
  ASSERT_FALSE(released);
  EXPECT_TRUE(service::is_switch(released.error()));
  EXPECT_EQ(a.queue->size(), 1u);
  EXPECT_EQ(display_checks, 2);
}

}  // namespace
}  // namespace libquorvane::server::video_service

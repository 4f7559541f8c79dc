#include "src/server/video_service/static_refresh.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::video_service {
namespace {

using namespace std::chrono_literals;
using pixora::common::CodecFormat;
using vqz_common::log::LogCapture;

// Every frame handed out, when, and the receivers the fetch controller was told of.
class RecordingOutlet final : public RefreshOutlet {
 public:
  base::Result<void> take_new_subscribers() override {
    ++checks;
    if (switch_next) return std::unexpected(service::switch_marker());
    return {};
  }
  service::ConnectionIds fan_out(vqz::Message message) override {
    messages.push_back(std::move(message));
    return receivers;
  }
  void frame_sent(std::chrono::steady_clock::time_point now,
                  const service::ConnectionIds& ids) override {
    sent_at.push_back(now);
    sent_to.push_back(ids);
  }

  service::ConnectionIds receivers{7};
  bool switch_next = false;
  int checks = 0;
  std::vector<vqz::Message> messages;
  std::vector<std::chrono::steady_clock::time_point> sent_at;
  std::vector<service::ConnectionIds> sent_to;
};

// An encoder that answers each call with the next scripted result (a frame by default) and can
// let the clock run while it "encodes".
class ScriptedEncoder final : public pixora::common::VideoEncoder {
 public:
  explicit ScriptedEncoder(base::FakeClock* clock = nullptr) : clock_(clock) {}

  base::Result<vqz::VideoFrame> encode_to_video_frame(const pixora::common::EncodeInput& input,
                                                      std::int64_t ms) override {
    ++calls;
    last_ms = ms;
    last_input_size = input.yuv.size();
    if (clock_) clock_->advance(encode_time);
    if (!script.empty()) {
      auto next = std::move(script.front());
      script.pop_front();
      return next;
    }
    if (always_error) return std::unexpected(*always_error);
    return frame();
  }
  pixora::common::YuvLayout yuv_layout() const override { return {}; }
  base::Result<void> set_quality(float) override { return {}; }
  std::uint32_t bitrate() const override { return 0; }

  static vqz::VideoFrame frame() {
    vqz::VideoFrame out;
    vqz::EncodedVideoFrames frames;
    vqz::EncodedVideoFrame one;
    one.data = base::proto::Bytes(std::string_view("frame"));
    frames.frames.push_back(one);
    out.set_vp9s(std::move(frames));
    return out;
  }

  std::deque<base::Result<vqz::VideoFrame>> script;
  std::optional<base::Error> always_error;
  std::chrono::nanoseconds encode_time{0};
  int calls = 0;
  std::int64_t last_ms = 0;
  std::size_t last_input_size = 0;

 private:
  base::FakeClock* clock_;
};

const std::vector<std::uint8_t> kYuv(64, 0x80);

struct Rig {
  explicit Rig(CodecFormat codec, bool camera = false)
      : gates(clock), refresh(outlet, nullptr, 3, 8, 4, camera, codec, clock, gates) {}

  // Drives a still screen for `span` in steps of `step`, asking after each would-block.
  void still(std::chrono::nanoseconds span, std::chrono::nanoseconds spf, float ratio,
             std::chrono::nanoseconds step = 5ms) {
    for (auto passed = 0ns; passed < span; passed += step) {
      clock.advance(step);
      ASSERT_TRUE(refresh.try_refresh(spf, ratio, kYuv, encoder, 1234, clock.now()));
    }
  }
  // A new image delivered to the outlet's receivers.
  void new_image(bool no_output = false, service::ConnectionIds receivers = {7}) {
    refresh.reset();
    refresh.note_sent(receivers, no_output);
  }

  base::FakeClock clock;
  RefreshLogGates gates;
  RecordingOutlet outlet;
  ScriptedEncoder encoder{&clock};
  StaticRefresh refresh;
};

TEST(StaticRefreshTest, RefreshesPerImageFollowTheCodecAndQuality) {
  struct Case {
    CodecFormat codec;
    float ratio;
    bool camera;
    std::size_t expected;
  };
  const Case cases[] = {
      {CodecFormat::kVP9, 0.4f, false, 40},   {CodecFormat::kVP9, 0.67f, false, 20},
      {CodecFormat::kVP9, 2.0f, false, 20},   {CodecFormat::kVP8, 1.5f, false, 30},
      {CodecFormat::kVP8, 0.3f, false, 20},   {CodecFormat::kH264, 0.4f, false, 90},
      {CodecFormat::kH265, 0.5f, false, 60},  {CodecFormat::kAV1, 0.4f, false, 0},
      {CodecFormat::kUnknown, 1.f, false, 0}, {CodecFormat::kVP9, 0.4f, true, 0},
      {CodecFormat::kVP8, 1.5f, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << pixora::common::codec_format_name(c.codec) << " ratio "
                                    << c.ratio << " camera " << c.camera);
    Rig rig(c.codec, c.camera);
    rig.new_image();
    rig.still(30s, 33ms, c.ratio);
    EXPECT_EQ(rig.outlet.messages.size(), c.expected);
    EXPECT_EQ(rig.encoder.calls, static_cast<int>(c.expected));
    // The next image starts again from nothing.
    rig.new_image();
    rig.still(30s, 33ms, c.ratio);
    EXPECT_EQ(rig.outlet.messages.size(), 2 * c.expected);
  }
}

TEST(StaticRefreshTest, QualityDropDuringStillImageKeepsTheLargerAllowance) {
  Rig rig(CodecFormat::kVP9);
  rig.new_image();
  rig.still(1s, 33ms, 0.4f);   // limit 40, ~10 sent
  rig.still(30s, 33ms, 1.0f);  // the table says 20 now, the allowance stays 40
  EXPECT_EQ(rig.outlet.messages.size(), 40u);
  EXPECT_EQ(rig.refresh.refresh_limit(), 40u);
}

TEST(StaticRefreshTest, RefreshedFramesCarryTheDisplayAndReachTheFetchRecord) {
  Rig rig(CodecFormat::kVP8);
  rig.outlet.receivers = {4, 9};
  rig.new_image();
  rig.still(150ms, 16ms, 1.f);
  ASSERT_EQ(rig.outlet.messages.size(), 1u);
  const auto& message = rig.outlet.messages[0];
  ASSERT_TRUE(message.has_video_frame());
  EXPECT_EQ(message.video_frame().display, 3);
  EXPECT_TRUE(message.video_frame().has_vp9s());
  EXPECT_EQ(rig.encoder.last_ms, 1234);
  EXPECT_EQ(rig.encoder.last_input_size, kYuv.size());
  ASSERT_EQ(rig.outlet.sent_to.size(), 1u);
  EXPECT_EQ(rig.outlet.sent_to[0], (service::ConnectionIds{4, 9}));
}

// Gaps between consecutive refreshes on a still screen.
std::vector<std::chrono::nanoseconds> gaps(const RecordingOutlet& outlet,
                                           std::chrono::steady_clock::time_point first) {
  std::vector<std::chrono::nanoseconds> out;
  auto previous = first;
  for (const auto at : outlet.sent_at) {
    out.push_back(at - previous);
    previous = at;
  }
  return out;
}

TEST(StaticRefreshTest, PacingByCodecAndFrameInterval) {
  struct Case {
    CodecFormat codec;
    std::chrono::nanoseconds spf;
    std::chrono::nanoseconds first;  // after the delivered image
    std::chrono::nanoseconds later;  // between refreshes
  };
  const Case cases[] = {
      // 60 fps with VP8: never closer than 100 ms.
      {CodecFormat::kVP8, 16ms, 100ms, 100ms},
      {CodecFormat::kVP9, 250ms, 250ms, 250ms},
      // Other codecs wait 100 ms only before the first refresh, then at least 1/30 s.
      {CodecFormat::kH264, 16ms, 100ms, 33'333'333ns},
      {CodecFormat::kH265, 50ms, 100ms, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pixora::common::codec_format_name(c.codec));
    Rig rig(c.codec);
    rig.new_image();
    const auto delivered = rig.clock.now();
    rig.still(2s, c.spf, 1.f, 1ms);
    ASSERT_GE(rig.outlet.sent_at.size(), 3u);
    const auto seen = gaps(rig.outlet, delivered);
    // The fake clock moves in whole milliseconds: a gap is the interval rounded up to the step.
    EXPECT_GE(seen[0], c.first);
    EXPECT_LT(seen[0], c.first + 1ms);
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i], c.later) << i;
      EXPECT_LT(seen[i], c.later + 1ms) << i;
    }
  }
}

TEST(StaticRefreshTest, VpxPacingCountsFromTheEndOfTheEncode) {
  Rig rig(CodecFormat::kVP9);
  rig.encoder.encode_time = 40ms;
  rig.new_image();
  rig.still(1s, 16ms, 1.f, 1ms);
  ASSERT_GE(rig.outlet.sent_at.size(), 3u);
  // The fetch record gets the iteration's instant, the pace starts after the slow encode.
  const auto seen = gaps(rig.outlet, rig.outlet.sent_at[0]);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 140ms) << i;
    EXPECT_LT(seen[i], 141ms) << i;
  }
}

TEST(StaticRefreshTest, WhatArmsTheRefresh) {
  struct Case {
    CodecFormat codec;
    service::ConnectionIds receivers;
    bool no_output;
    bool armed;
  };
  const Case cases[] = {
      {CodecFormat::kVP9, {1}, false, true}, {CodecFormat::kVP9, {}, true, true},
      {CodecFormat::kVP8, {}, true, true},   {CodecFormat::kVP9, {}, false, false},
      {CodecFormat::kH264, {}, true, false}, {CodecFormat::kH264, {2}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << pixora::common::codec_format_name(c.codec) << " "
                                    << c.receivers.size() << " " << c.no_output);
    Rig rig(c.codec);
    rig.new_image(c.no_output, c.receivers);
    EXPECT_EQ(rig.refresh.armed(), c.armed);
    rig.still(1s, 33ms, 1.f);
    EXPECT_EQ(!rig.outlet.messages.empty(), c.armed);
  }
  // A repeat that reached somebody arms; one that reached nobody does not.
  Rig rig(CodecFormat::kVP9);
  rig.refresh.note_repeat({});
  EXPECT_FALSE(rig.refresh.armed());
  rig.refresh.note_repeat({5});
  EXPECT_TRUE(rig.refresh.armed());
}

TEST(StaticRefreshTest, NothingWithoutAnImageAndNothingBeforeTheInterval) {
  Rig rig(CodecFormat::kVP9);
  rig.new_image();
  rig.clock.advance(5s);
  ASSERT_TRUE(rig.refresh.try_refresh(33ms, 1.f, {}, rig.encoder, 0, rig.clock.now()));
  EXPECT_EQ(rig.encoder.calls, 0);
  EXPECT_EQ(rig.outlet.checks, 0);
  // A frame handed out just now pushes the next refresh back.
  rig.refresh.note_sent({7}, false);
  rig.clock.advance(99ms);
  ASSERT_TRUE(rig.refresh.try_refresh(33ms, 1.f, kYuv, rig.encoder, 0, rig.clock.now()));
  EXPECT_EQ(rig.encoder.calls, 0);
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.refresh.try_refresh(33ms, 1.f, kYuv, rig.encoder, 0, rig.clock.now()));
  EXPECT_EQ(rig.encoder.calls, 1);
}

TEST(StaticRefreshTest, FailuresAndErrorStreaksStopTheRefresh) {
  {
    // Encodes that give no frame union: 100 of them end the refreshes of this image.
    Rig rig(CodecFormat::kVP9);
    for (int i = 0; i < 150; ++i) rig.encoder.script.push_back(vqz::VideoFrame{});
    rig.new_image();
    rig.still(60s, 33ms, 0.4f);
    EXPECT_EQ(rig.encoder.calls, 100);
    EXPECT_EQ(rig.refresh.failures(), 100u);
    EXPECT_TRUE(rig.outlet.messages.empty());
    EXPECT_EQ(rig.refresh.error_streak(), 0u);
  }
  {
    // Three errors in a row stop H264; the streak survives a new image that reached nobody.
    Rig rig(CodecFormat::kH264);
    rig.encoder.always_error = base::Error("encoder broke");
    rig.new_image();
    rig.still(5s, 33ms, 1.f);
    EXPECT_EQ(rig.encoder.calls, 3);
    EXPECT_EQ(rig.refresh.error_streak(), 3u);
    rig.refresh.reset();
    rig.refresh.note_repeat({});
    EXPECT_EQ(rig.refresh.error_streak(), 3u);
    // A delivered frame clears it and the refreshes try again.
    rig.new_image();
    rig.still(5s, 33ms, 1.f);
    EXPECT_EQ(rig.encoder.calls, 6);
  }
  {
    // VP9 goes on through errors until 100 failures; a success in between clears the streak.
    Rig rig(CodecFormat::kVP9);
    rig.encoder.script.push_back(std::unexpected(base::Error("a")));
    rig.encoder.script.push_back(std::unexpected(base::Error("b")));
    rig.encoder.script.push_back(std::unexpected(base::Error("c")));
    rig.new_image();
    rig.still(10s, 33ms, 0.4f);
    EXPECT_EQ(rig.refresh.failures(), 3u);
    EXPECT_EQ(rig.refresh.error_streak(), 0u);
    EXPECT_EQ(rig.outlet.messages.size(), 40u);
  }
}

TEST(StaticRefreshTest, NewcomersBesideViewersEndTheRunWithoutAnEncode) {
  Rig rig(CodecFormat::kVP9);
  rig.new_image();
  rig.outlet.switch_next = true;
  rig.clock.advance(1s);
  auto result = rig.refresh.try_refresh(33ms, 1.f, kYuv, rig.encoder, 0, rig.clock.now());
  ASSERT_FALSE(result);
  EXPECT_TRUE(service::is_switch(result.error()));
  EXPECT_EQ(rig.encoder.calls, 0);
}

TEST(StaticRefreshTest, ServiceOutletTakesNewcomersInAndSwitchesBesideViewers) {
  using service::testing::RecordingSender;
  auto service = service::PlainServiceHandle::create("video0", true);
  std::vector<std::pair<std::chrono::steady_clock::time_point, service::ConnectionIds>> fetched;
  ServiceRefreshOutlet outlet(service,
                              [&](auto at, const auto& ids) { fetched.emplace_back(at, ids); });
  base::FakeClock clock;
  RefreshLogGates gates(clock);
  ScriptedEncoder encoder;
  StaticRefresh refresh(outlet, nullptr, 0, 8, 4, false, CodecFormat::kVP9, clock, gates);

  // Only newcomers: they are taken in and the refresh reaches them.
  auto first = std::make_shared<RecordingSender>();
  service.service()->subscribe(service::testing::subscriber_of(1, nullptr, first));
  refresh.reset();
  refresh.note_sent({}, true);
  clock.advance(1s);
  ASSERT_TRUE(refresh.try_refresh(33ms, 1.f, kYuv, encoder, 0, clock.now()));
  EXPECT_EQ(encoder.calls, 1);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->messages()[0]->has_video_frame());
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].second, (service::ConnectionIds{1}));
  EXPECT_EQ(fetched[0].first, clock.now());

  // A newcomer beside an established viewer: "SWITCH", nothing encoded; the newcomer is in.
  auto second = std::make_shared<RecordingSender>();
  service.service()->subscribe(service::testing::subscriber_of(2, nullptr, second));
  clock.advance(1s);
  auto result = refresh.try_refresh(33ms, 1.f, kYuv, encoder, 0, clock.now());
  ASSERT_FALSE(result);
  EXPECT_TRUE(service::is_switch(result.error()));
  EXPECT_EQ(encoder.calls, 1);
  EXPECT_EQ(second->size(), 0u);
  EXPECT_TRUE(service.record().has_established());
  EXPECT_FALSE(service.record().has_pending());
}

TEST(StaticRefreshTest, RepeatedNoOutputLogsOncePerMinuteWithTheCount) {
  Rig rig(CodecFormat::kVP9);
  rig.encoder.always_error = base::Error(std::string(pixora::common::kVpxNoOutput));
  LogCapture::get().take();
  // A new image every 10 s (each allows 100 failures at 100 ms), for 130 s.
  for (int image = 0; image < 13; ++image) {
    rig.new_image(true, {});
    rig.still(10s, 33ms, 1.f, 50ms);
  }
  std::vector<std::string> lines;
  for (auto& line : LogCapture::get().take()) {
    if (line.find("static refresh") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "static refresh produced no output: VpxNoOutput");
  // 60 s at one failure per 100 ms: 600 counted since the first line, this one included.
  EXPECT_EQ(lines[1], "static refresh produced no output: VpxNoOutput (x600)");
  EXPECT_EQ(lines[2], "static refresh produced no output: VpxNoOutput (x600)");
  EXPECT_EQ(rig.outlet.messages.size(), 0u);

  // Other errors go through the second gate, with the streak.
  Rig other(CodecFormat::kVP8, false);
  other.encoder.always_error = base::Error("errcode=1 somewhere");
  other.new_image();
  other.still(1s, 33ms, 1.f);
  std::vector<std::string> failed;
  for (auto& line : LogCapture::get().take()) {
    if (line.find("static refresh") != std::string::npos) failed.push_back(line);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "static refresh failed (1): errcode=1 somewhere");
}

}  // namespace
}  // namespace libquorvane::server::video_service

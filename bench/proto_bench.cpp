// Encode and decode of representative session messages: ours against libprotobuf on the same
// schema. Decoding a VideoFrame from a shared frame buffer must not copy its payload, so the
// decode benchmarks take their input the way the receive path holds it (a Bytes for ours, a
// std::string for libprotobuf).

#include <benchmark/benchmark.h>

#include <string>

#include "libs/base/proto/message_codec.h"
#include "yardstick_message.pb.h"

namespace {

namespace pb = vqz_yardstick;
using base::proto::Bytes;

vqz::Message ours_video(size_t payload) {
  vqz::Message m;
  vqz::VideoFrame& frame = m.mut_video_frame();
  frame.display = 1;
  vqz::EncodedVideoFrame ef;
  ef.data = Bytes(std::string(payload, '\x5a'));
  ef.key = true;
  ef.pts = 123456789;
  frame.mut_vp9s().frames.push_back(std::move(ef));
  return m;
}

pb::Message yard_video(size_t payload) {
  pb::Message m;
  pb::VideoFrame* frame = m.mutable_video_frame();
  frame->set_display(1);
  pb::EncodedVideoFrame* ef = frame->mutable_vp9s()->add_frames();
  ef->set_data(std::string(payload, '\x5a'));
  ef->set_key(true);
  ef->set_pts(123456789);
  return m;
}

vqz::Message ours_login() {
  vqz::Message m;
  vqz::LoginRequest& lr = m.mut_login_request();
  lr.username = "123456789";
  lr.password = Bytes(std::string(32, '\x11'));
  lr.my_id = "987654321";
  lr.my_name = "alice@workstation";
  vqz::OptionMessage& o = lr.option.mut();
  o.image_quality = vqz::ImageQuality::Balanced;
  o.custom_image_quality = 50;
  o.custom_fps = 30;
  o.show_remote_cursor = vqz::OptionMessage::BoolOption::Yes;
  o.disable_audio = vqz::OptionMessage::BoolOption::No;
  vqz::SupportedDecoding& d = o.supported_decoding.mut();
  d.ability_vp8 = 1;
  d.ability_vp9 = 1;
  d.ability_av1 = 1;
  lr.video_ack_required = true;
  lr.session_id = 0x1234567890ull;
  lr.version = "1.5.1";
  lr.my_platform = "Linux";
  lr.hwid = Bytes(std::string(16, '\x22'));
  return m;
}

pb::Message yard_login() {
  pb::Message m;
  pb::LoginRequest* lr = m.mutable_login_request();
  lr->set_username("123456789");
  lr->set_password(std::string(32, '\x11'));
  lr->set_my_id("987654321");
  lr->set_my_name("alice@workstation");
  pb::OptionMessage* o = lr->mutable_option();
  o->set_image_quality(pb::Balanced);
  o->set_custom_image_quality(50);
  o->set_custom_fps(30);
  o->set_show_remote_cursor(pb::OptionMessage::Yes);
  o->set_disable_audio(pb::OptionMessage::No);
  pb::SupportedDecoding* d = o->mutable_supported_decoding();
  d->set_ability_vp8(1);
  d->set_ability_vp9(1);
  d->set_ability_av1(1);
  lr->set_video_ack_required(true);
  lr->set_session_id(0x1234567890ull);
  lr->set_version("1.5.1");
  lr->set_my_platform("Linux");
  lr->set_hwid(std::string(16, '\x22'));
  return m;
}

vqz::Message ours_misc() {
  vqz::Message m;
  vqz::OptionMessage& o = m.mut_misc().mut_option();
  o.custom_fps = 60;
  o.disable_clipboard = vqz::OptionMessage::BoolOption::Yes;
  return m;
}

pb::Message yard_misc() {
  pb::Message m;
  pb::OptionMessage* o = m.mutable_misc()->mutable_option();
  o->set_custom_fps(60);
  o->set_disable_clipboard(pb::OptionMessage::Yes);
  return m;
}

void encode_ours(benchmark::State& state, vqz::Message m) {
  for (auto _ : state) {
    auto bytes = base::proto::message_write_to_bytes(m);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.compute_size()));
}

void encode_yard(benchmark::State& state, pb::Message m) {
  for (auto _ : state) {
    std::string bytes = m.SerializeAsString();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.ByteSizeLong()));
}

void decode_ours(benchmark::State& state, vqz::Message m) {
  Bytes frame = Bytes::from_vector(*base::proto::message_write_to_bytes(m));
  for (auto _ : state) {
    auto parsed = base::proto::parse_message_from_bytes(frame);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed->union_case());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}

void decode_yard(benchmark::State& state, pb::Message m) {
  std::string frame = m.SerializeAsString();
  for (auto _ : state) {
    pb::Message parsed;
    if (!parsed.ParseFromString(frame)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed.union_case());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}

BENCHMARK_CAPTURE(encode_ours, video_frame_64k, ours_video(64 * 1024));
BENCHMARK_CAPTURE(encode_yard, video_frame_64k, yard_video(64 * 1024));
BENCHMARK_CAPTURE(encode_ours, video_frame_1m, ours_video(1024 * 1024));
BENCHMARK_CAPTURE(encode_yard, video_frame_1m, yard_video(1024 * 1024));
BENCHMARK_CAPTURE(encode_ours, login_request, ours_login());
BENCHMARK_CAPTURE(encode_yard, login_request, yard_login());
BENCHMARK_CAPTURE(encode_ours, misc, ours_misc());
BENCHMARK_CAPTURE(encode_yard, misc, yard_misc());

BENCHMARK_CAPTURE(decode_ours, video_frame_64k, ours_video(64 * 1024));
BENCHMARK_CAPTURE(decode_yard, video_frame_64k, yard_video(64 * 1024));
BENCHMARK_CAPTURE(decode_ours, video_frame_1m, ours_video(1024 * 1024));
BENCHMARK_CAPTURE(decode_yard, video_frame_1m, yard_video(1024 * 1024));
BENCHMARK_CAPTURE(decode_ours, login_request, ours_login());
BENCHMARK_CAPTURE(decode_yard, login_request, yard_login());
BENCHMARK_CAPTURE(decode_ours, misc, ours_misc());
BENCHMARK_CAPTURE(decode_yard, misc, yard_misc());

}  // namespace

BENCHMARK_MAIN();

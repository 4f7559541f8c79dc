// Encode and decode of representative session messages: ours against libprotobuf on the same
// schema. Decoding a VideoFrame from a shared frame buffer must not copy its payload, so the
// decode benchmarks take their input the way the receive path holds it (a Bytes for ours, a
// std::string for libprotobuf).

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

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
  Bytes frame(base::proto::message_write_to_bytes(m)->span());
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

// Hostile frames, as a peer may send them: the parse work must stay linear in the frame whatever
// it holds. The same bytes go to both parsers.
void put_varint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
}

void put_length_delimited(std::string& out, uint32_t number, const std::string& body) {
  put_varint(out, (uint64_t{number} << 3) | 2);
  put_varint(out, body.size());
  out += body;
}

// Distinct unknown numbers from 2048 up (declared by no message), written in descending order so
// that arrival order is not written order: four bytes a value.
std::string unknown_numbers(size_t bytes) {
  std::string out;
  size_t count = bytes / 4;
  for (size_t i = 0; i < count; ++i) {
    put_varint(out, uint64_t{2048 + count - 1 - i} << 3);
    out.push_back(static_cast<char>(i % 128));
  }
  return out;
}

// `piece` repeated to fill `bytes`, as the body of the session message's field `number`.
std::string repeated_in_field(size_t bytes, std::string_view piece, uint32_t number) {
  std::string body;
  for (size_t i = 0; i < bytes / piece.size(); ++i) body += piece;
  std::string out;
  put_length_delimited(out, number, body);
  return out;
}

// MouseEvent.modifiers as packed runs of one element each, three bytes a run.
std::string packed_runs(size_t bytes) {
  return repeated_in_field(bytes, std::string_view("\x22\x01\x05", 3), 10);
}

// PeerInfo.displays as a run of empty sub-messages, two bytes each.
std::string empty_messages(size_t bytes) {
  return repeated_in_field(bytes, std::string_view("\x22\x00", 2), 25);
}

// Unknown groups nested 64 deep (field 2047, one start and one end tag a level), chain after
// chain: every level is one recursion of the skipping parser.
std::string nested_groups(size_t bytes) {
  constexpr size_t kDepth = 64;
  std::string chain;
  for (size_t i = 0; i < kDepth; ++i) put_varint(chain, (uint64_t{2047} << 3) | 3);
  for (size_t i = 0; i < kDepth; ++i) put_varint(chain, (uint64_t{2047} << 3) | 4);
  std::string out;
  while (out.size() + chain.size() <= bytes) out += chain;
  return out;
}

void decode_hostile_ours(benchmark::State& state, std::string bytes) {
  Bytes frame(bytes);
  for (auto _ : state) {
    auto parsed = base::proto::parse_message_from_bytes(frame);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed->union_case());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}

void decode_hostile_yard(benchmark::State& state, std::string frame) {
  for (auto _ : state) {
    pb::Message parsed;
    if (!parsed.ParseFromString(frame)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed.union_case());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}

// Writing back what such a frame left: ours groups the unknown values by number, libprotobuf
// writes them in arrival order.
void encode_hostile_ours(benchmark::State& state, std::string bytes) {
  auto parsed = base::proto::parse_message_from_bytes(Bytes(bytes));
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  encode_ours(state, std::move(*parsed));
}

void encode_hostile_yard(benchmark::State& state, std::string bytes) {
  pb::Message parsed;
  if (!parsed.ParseFromString(bytes)) {
    state.SkipWithError("parse failed");
    return;
  }
  encode_yard(state, std::move(parsed));
}

// Each hostile frame at three sizes, so that the parse time shows whether it grows linearly.
BENCHMARK_CAPTURE(decode_hostile_ours, unknown_numbers_64k, unknown_numbers(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, unknown_numbers_64k, unknown_numbers(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, unknown_numbers_400k, unknown_numbers(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, unknown_numbers_400k, unknown_numbers(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, unknown_numbers_1m, unknown_numbers(1024 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, unknown_numbers_1m, unknown_numbers(1024 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, nested_groups_64k, nested_groups(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, nested_groups_64k, nested_groups(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, nested_groups_400k, nested_groups(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, nested_groups_400k, nested_groups(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, nested_groups_1m, nested_groups(1024 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, nested_groups_1m, nested_groups(1024 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, packed_runs_64k, packed_runs(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, packed_runs_64k, packed_runs(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, packed_runs_400k, packed_runs(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, packed_runs_400k, packed_runs(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, packed_runs_1m, packed_runs(1024 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, packed_runs_1m, packed_runs(1024 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, empty_messages_64k, empty_messages(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, empty_messages_64k, empty_messages(64 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, empty_messages_400k, empty_messages(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, empty_messages_400k, empty_messages(400 * 1024));
BENCHMARK_CAPTURE(decode_hostile_ours, empty_messages_1m, empty_messages(1024 * 1024));
BENCHMARK_CAPTURE(decode_hostile_yard, empty_messages_1m, empty_messages(1024 * 1024));
BENCHMARK_CAPTURE(encode_hostile_ours, unknown_numbers_1m, unknown_numbers(1024 * 1024));
BENCHMARK_CAPTURE(encode_hostile_yard, unknown_numbers_1m, unknown_numbers(1024 * 1024));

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

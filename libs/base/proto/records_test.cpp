#include <gtest/gtest.h>

#include <memory>

#include "libs/base/proto/message_codec.h"

namespace base::proto {
namespace {

TEST(Records, FreshRecordIsTheDefault) {
  vqz::SwitchSidesResponse fresh;
  EXPECT_EQ(fresh, vqz::SwitchSidesResponse::default_instance());
  EXPECT_EQ(fresh.compute_size(), 0u);
  EXPECT_EQ(fresh.cached_size(), 0u);
  EXPECT_TRUE(fresh.is_initialized());
  // Reading an absent sub-message gives the shared default, building nothing.
  EXPECT_EQ(&fresh.lr.get(), &vqz::LoginRequest::default_instance());
  EXPECT_FALSE(fresh.lr.has_value());
}

TEST(Records, EqualityRules) {
  vqz::CursorData a, b;
  a.id = b.id = 7;
  a.compute_size();
  EXPECT_NE(a.cached_size(), b.cached_size());
  EXPECT_EQ(a, b);  // cached sizes never take part
  b.mutable_unknown_fields().add_varint(99, 1);
  EXPECT_NE(a, b);

  vqz::SwitchSidesResponse absent, present;
  present.lr.mut();
  EXPECT_NE(absent, present);
  EXPECT_EQ(present.compute_size(), 2u);  // tag and a zero length

  vqz::Misc x, y;
  x.set_refresh_video(false);
  EXPECT_NE(x, y);  // a set member differs from none
  y.set_video_received(false);
  EXPECT_NE(x, y);  // and from another member
}

TEST(Records, NumberSizes) {
  vqz::CursorData c;
  c.width = -1;
  EXPECT_EQ(c.compute_size(), 11u);
  c.width = 0;
  c.hotx = -1;
  EXPECT_EQ(c.compute_size(), 2u);
  vqz::KeyEvent k;
  k.mode = vqz::KeyboardMode(-1);
  EXPECT_EQ(k.compute_size(), 11u);
}

TEST(Records, OneofAccessors) {
  vqz::Message m;
  EXPECT_EQ(&m.video_frame(), &vqz::VideoFrame::default_instance());
  EXPECT_FALSE(m.has_video_frame());
  EXPECT_EQ(m.cursor_id(), 0u);

  m.set_cursor_id(5);
  vqz::VideoFrame& frame = m.mut_video_frame();  // releases cursor_id
  EXPECT_TRUE(m.has_video_frame());
  EXPECT_FALSE(m.has_cursor_id());
  EXPECT_EQ(frame, vqz::VideoFrame());
  frame.display = 3;
  EXPECT_EQ(&m.mut_video_frame(), &frame);  // the same record, unchanged
  EXPECT_EQ(m.video_frame().display, 3);

  vqz::VideoFrame other;
  other.display = 4;
  m.set_video_frame(other);
  EXPECT_EQ(m.video_frame().display, 4);
  m.set_login_request(vqz::LoginRequest());
  EXPECT_EQ(m.union_case(), vqz::Message::UnionCase::kLoginRequest);
  m.clear_union();
  EXPECT_EQ(m.union_case(), vqz::Message::UnionCase::kNone);

  vqz::KeyEvent key;
  key.set_seq("a");
  EXPECT_EQ(key.seq(), "a");
  key.set_chr(65);
  EXPECT_EQ(key.seq(), "");
  EXPECT_EQ(key.chr(), 65u);
}

TEST(Copy, IsDeepAndSharesByteBuffers) {
  auto source = std::make_unique<vqz::Message>();
  vqz::EncodedVideoFrame ef;
  ef.data = Bytes(std::string(4096, 'p'));
  source->mut_video_frame().mut_vp8s().frames.push_back(ef);
  source->mutable_unknown_fields().add_length_delimited(40, "keep");
  source->compute_size();

  vqz::Message copy = *source;
  EXPECT_EQ(copy, *source);
  EXPECT_EQ(copy.cached_size(), source->cached_size());
  const Bytes& copied = copy.video_frame().vp8s().frames[0].data;
  EXPECT_TRUE(copied.shares_buffer_with(source->video_frame().vp8s().frames[0].data));
  EXPECT_EQ(*message_write_to_bytes(copy), *message_write_to_bytes(*source));

  source->mut_video_frame().mut_vp8s().frames[0].key = true;
  EXPECT_FALSE(copy.video_frame().vp8s().frames[0].key);
  source.reset();
  EXPECT_EQ(copied.size(), 4096u);
  EXPECT_EQ(copied[0], 'p');
}

TEST(Copy, KeepsPresenceEnumsAndStaleCachedSizes) {
  vqz::LoginRequest lr;
  lr.option.mut();
  lr.option.mut().image_quality = vqz::ImageQuality(77);
  vqz::LoginRequest copy = lr;
  EXPECT_TRUE(copy.option.has_value());
  EXPECT_EQ(static_cast<int32_t>(copy.option->image_quality), 77);
  vqz::LoginRequest none;
  EXPECT_FALSE(vqz::LoginRequest(none).option.has_value());

  // A copy carries a cached size that no longer fits; encoding recomputes it first.
  lr.compute_size();
  lr.username = "changed after sizing";
  vqz::LoginRequest stale = lr;
  EXPECT_EQ(stale.cached_size(), lr.cached_size());
  auto bytes = write_to_bytes(stale);
  EXPECT_EQ(bytes.size(), stale.cached_size());
  auto back = parse_from_bytes<vqz::LoginRequest>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, lr);

  vqz::Message empty;
  empty.mutable_unknown_fields().add_varint(1, 1);
  vqz::Message copied_empty = empty;
  EXPECT_EQ(copied_empty.union_case(), vqz::Message::UnionCase::kNone);
  EXPECT_EQ(copied_empty, empty);
}

TEST(Encoding, ExactSizeAndNothingForAnEmptyMessage) {
  auto empty = message_write_to_bytes(vqz::Message());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<uint8_t> empty_vector = {1, 2};
  write_to_bytes(vqz::Message::table(), &vqz::Message::default_instance(), empty_vector);
  EXPECT_TRUE(empty_vector.empty());

  vqz::Message m;
  m.mut_login_request().username = "user";
  m.mut_login_request().mut_port_forward().host = "localhost";
  auto bytes = message_write_to_bytes(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), message_compute_size(m));
  std::vector<uint8_t> as_vector;
  write_to_bytes(vqz::Message::table(), &m, as_vector);
  EXPECT_EQ(as_vector.capacity(), as_vector.size());
  EXPECT_EQ(*bytes, as_vector);

  // Small values after a large payload, at the very end of the exactly sized buffer.
  vqz::Message video;
  vqz::EncodedVideoFrame ef;
  ef.data = Bytes(std::string(1000, 'd'));
  ef.key = true;
  ef.pts = 1;
  video.mut_video_frame().mut_av1s().frames.push_back(ef);
  auto frame = message_write_to_bytes(video);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), message_compute_size(video));
  EXPECT_EQ(frame->back(), 0x01);
}

// Encodings on both sides of the inline limit, written into one reused holder and then copied
// and moved between holders of the other kind: every holder keeps exactly its bytes.
TEST(Encoding, HeldInlineOrInOneBlockAcrossTheLimit) {
  EncodedBytes reused;
  EncodedBytes other_kind;
  // Every short length, then back and forth across the limit.
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 70; ++len) lengths.push_back(len);
  lengths.insert(lengths.end(), {200, 53, 5000, 1});
  for (size_t len : lengths) {
    vqz::Message m;
    m.mut_login_request().username = std::string(len, 'u');
    std::vector<uint8_t> expected;
    write_to_bytes(vqz::Message::table(), &m, expected);
    write_to_bytes(vqz::Message::table(), &m, reused);
    ASSERT_EQ(reused, expected) << len;

    EncodedBytes copy(reused);
    EXPECT_EQ(copy, expected);
    other_kind = copy;
    EXPECT_EQ(other_kind, expected);
    EncodedBytes moved(std::move(copy));
    EXPECT_EQ(moved, expected);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from holder is empty
    other_kind = std::move(moved);
    EXPECT_EQ(other_kind.to_vector(), expected);
    other_kind = other_kind;
    EXPECT_EQ(other_kind, expected);
    // The next size starts from a holder of the other kind.
    other_kind = EncodedBytes(std::span<const uint8_t>(expected).first(expected.size() / 2));
  }
}

// A record inside records that hold nothing else (the session message around Misc around an
// option record): each level's length prefix, cached size and, where a level also holds unknown
// fields, those behind its member.
TEST(Encoding, RecordsInsideEnvelopes) {
  vqz::Message m;
  vqz::OptionMessage& o = m.mut_misc().mut_option();
  o.custom_fps = 60;
  o.disable_clipboard = vqz::OptionMessage::BoolOption::Yes;
  const std::vector<uint8_t> option = {0x40, 0x02, 0x58, 0x3C};
  auto bytes = message_write_to_bytes(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x9A, 0x01, 0x06, 0x3A, 0x04, 0x40, 0x02, 0x58, 0x3C}));
  EXPECT_EQ(m.cached_size(), 9u);
  EXPECT_EQ(m.misc().cached_size(), 6u);
  EXPECT_EQ(m.misc().option().cached_size(), option.size());

  // Unknown fields on the middle level and on the outer one.
  m.mut_misc().mutable_unknown_fields().add_varint(2000, 5);
  m.mutable_unknown_fields().add_varint(3, 1);
  const std::vector<uint8_t> expected = {0x9A, 0x01, 0x09, 0x3A, 0x04, 0x40, 0x02,
                                         0x58, 0x3C, 0x80, 0x7D, 0x05, 0x18, 0x01};
  bytes = message_write_to_bytes(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(m.cached_size(), expected.size());
  EXPECT_EQ(m.misc().cached_size(), 9u);
  EXPECT_EQ(message_compute_size(m), expected.size());

  // An envelope whose member is an empty record, or no member at all.
  vqz::Message empty_member;
  empty_member.mut_misc().mut_option();
  EXPECT_EQ(*message_write_to_bytes(empty_member),
            (std::vector<uint8_t>{0x9A, 0x01, 0x02, 0x3A, 0x00}));
  vqz::Message no_member;
  no_member.mut_misc();
  EXPECT_EQ(*message_write_to_bytes(no_member), (std::vector<uint8_t>{0x9A, 0x01, 0x00}));

  // A member numbered past the first 63 (two tag bytes), around an envelope whose member is a
  // record or a number.
  vqz::Message far;
  far.mut_process_request().mut_start().id = 5;
  EXPECT_EQ(*message_write_to_bytes(far),
            (std::vector<uint8_t>{0xD2, 0x3E, 0x04, 0x0A, 0x02, 0x08, 0x05}));
  EXPECT_EQ(far.process_request().cached_size(), 4u);
  far.mut_process_request().set_cancel(7);
  EXPECT_EQ(*message_write_to_bytes(far), (std::vector<uint8_t>{0xD2, 0x3E, 0x02, 0x10, 0x07}));
}

}  // namespace
}  // namespace base::proto

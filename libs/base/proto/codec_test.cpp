#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"

namespace base::proto {
namespace {

using Bytes8 = std::vector<uint8_t>;

Bytes8 encode(const vqz::Message& m) { return *message_write_to_bytes(m); }

template <class T>
Bytes8 encode_any(const T& m) {
  return write_to_bytes(m);
}

std::string parse_error(const Bytes8& input) {
  auto r = parse_message_from_bytes(input);
  return r ? std::string("no error") : r.error().message();
}

Bytes8 cat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const Bytes8& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MessageCodec, EmptyInputIsAMessageWithoutMember) {
  auto m = parse_message_from_bytes(Bytes8{});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->union_case(), vqz::Message::UnionCase::kNone);
  EXPECT_EQ(m->unknown_fields(), nullptr);
  EXPECT_TRUE(encode(*m).empty());
}

TEST(MessageCodec, OneofMembersAreWrittenAtTheirDefault) {
  vqz::Message cursor;
  cursor.set_cursor_id(0);
  EXPECT_EQ(encode(cursor), (Bytes8{0x70, 0x00}));
  auto back = parse_message_from_bytes(Bytes8{0x70, 0x00});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_cursor_id());
  EXPECT_EQ(back->cursor_id(), 0u);

  vqz::Message misc;
  misc.mut_misc().set_refresh_video(false);
  EXPECT_EQ(encode(misc), (Bytes8{0x9A, 0x01, 0x02, 0x50, 0x00}));

  vqz::Misc quit;
  quit.set_quit_host(true);
  EXPECT_EQ(encode_any(quit), (Bytes8{0xC0, 0x3E, 0x01}));
  quit.set_quit_host(false);
  EXPECT_EQ(quit.compute_size(), 3u);

  vqz::Misc empty_text;
  empty_text.set_close_reason("");
  EXPECT_EQ(empty_text.compute_size(), 2u);

  vqz::Message empty_member;
  empty_member.mut_ui_automation_request();
  EXPECT_EQ(encode(empty_member), (Bytes8{0xC2, 0x3E, 0x00}));
}

TEST(MessageCodec, LaterOccurrenceReplacesInsteadOfMerging) {
  // test_delay, then misc: only misc is left.
  auto a = parse_message_from_bytes(Bytes8{0x2A, 0x00, 0x9A, 0x01, 0x00});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->has_misc());
  EXPECT_FALSE(a->has_test_delay());

  // test_delay{time: 5}, then test_delay{from_client: true}: the second alone.
  auto b = parse_message_from_bytes(Bytes8{0x2A, 0x02, 0x08, 0x05, 0x2A, 0x02, 0x10, 0x01});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->test_delay().time, 0);
  EXPECT_TRUE(b->test_delay().from_client);

  // A plain sub-message field twice: the second replaces the first (option inside Misc, with
  // image_quality = Low and then custom_fps = 30).
  Bytes8 first = {0x3A, 0x02, 0x08, 0x02};
  Bytes8 second = {0x3A, 0x02, 0x58, 0x1E};
  Bytes8 misc_body = cat({first, second});
  auto c = parse_message_from_bytes(
      cat({{0x9A, 0x01, static_cast<uint8_t>(misc_body.size())}, misc_body}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->misc().has_option());
  EXPECT_EQ(c->misc().option().custom_fps, 30);
  EXPECT_EQ(c->misc().option().image_quality, vqz::ImageQuality::NotSet);

  // The same for a singular field outside any oneof: LoginRequest.option (field 6).
  auto d =
      parse_from_bytes<vqz::LoginRequest>(Bytes8{0x32, 0x02, 0x08, 0x02, 0x32, 0x02, 0x58, 0x1E});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->option->image_quality, vqz::ImageQuality::NotSet);
  EXPECT_EQ(d->option->custom_fps, 30);
}

TEST(MessageCodec, UnknownFieldsAreKeptAndWrittenAfterTheMember) {
  struct Case {
    const char* what;
    Bytes8 input;
    Bytes8 reencoded;
  };
  const Case cases[] = {
      {"field 1 varint", {0x08, 0x01}, {0x08, 0x01}},
      {"member number with a foreign wire type", {0x98, 0x01, 0x05}, {0x98, 0x01, 0x05}},
      {"field 35", {0x98, 0x02, 0x07}, {0x98, 0x02, 0x07}},
      {"field 1006", {0xF2, 0x3E, 0x00}, {0xF2, 0x3E, 0x00}},
      {"unknown before member", {0x98, 0x02, 0x07, 0x70, 0x01}, {0x70, 0x01, 0x98, 0x02, 0x07}},
      {"grouped by wire type",
       {0x0A, 0x01, 0x41, 0x08, 0x01, 0x0D, 1, 2, 3, 4, 0x09, 1, 2, 3, 4, 5, 6, 7, 8},
       {0x0D, 1, 2, 3, 4, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x01, 0x0A, 0x01, 0x41}},
      {"empty group skipped", {0x0B, 0x0C}, {}},
      {"group with content skipped", {0x0B, 0x10, 0x01, 0x1A, 0x01, 0x00, 0x1B, 0x1C, 0x0C}, {}},
  };
  for (const Case& c : cases) {
    auto m = parse_message_from_bytes(c.input);
    ASSERT_TRUE(m) << c.what << ": " << m.error().message();
    EXPECT_EQ(encode(*m), c.reencoded) << c.what;
  }
  auto m = parse_message_from_bytes(Bytes8{0x98, 0x01, 0x05});
  EXPECT_EQ(m->union_case(), vqz::Message::UnionCase::kNone);
  ASSERT_NE(m->unknown_fields(), nullptr);
  EXPECT_EQ(m->unknown_fields()->find(19)->varint, (std::vector<uint64_t>{5}));
  auto ui = parse_message_from_bytes(Bytes8{0xEA, 0x3E, 0x00});
  EXPECT_TRUE(ui->has_window_visibility_response());
}

TEST(MessageCodec, ErrorTexts) {
  Bytes8 too_long_varint = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  Bytes8 tenth_byte_two = {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  Bytes8 six_byte_tag = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // VideoFrame.display (int32) of 2^31 inside a Message.
  Bytes8 i32 = {0x32, 0x06, 0x70, 0x80, 0x80, 0x80, 0x80, 0x08};
  // A text field (LoginRequest.username) holding 0xFF.
  Bytes8 utf8 = {0x3A, 0x03, 0x0A, 0x01, 0xFF};
  // Misc (length 2) holding option whose declared length 5 passes Misc's end.
  Bytes8 nested_limit = {0x9A, 0x01, 0x02, 0x3A, 0x05};
  Bytes8 deep_groups;
  for (int i = 0; i < 102; ++i) deep_groups.push_back(0x0B);
  struct Case {
    const char* what;
    Bytes8 input;
    std::string error;
  };
  const Case cases[] = {
      {"wire type 6", {0x0E}, "Incorrect tag"},
      {"wire type 7", {0x0F}, "Incorrect tag"},
      {"field number 0", {0x00}, "Incorrect tag"},
      {"stray end of group", {0x0C}, "Unexpected wire type"},
      {"11-byte varint", too_long_varint, "Incorrect varint"},
      {"tenth byte 0x02", tenth_byte_two, "Incorrect varint"},
      {"6-byte tag", six_byte_tag, "Incorrect varint"},
      {"int32 out of range", i32, "Value too large for i32: 2147483648"},
      {"invalid UTF-8", utf8, "Invalid UTF-8 sequence"},
      {"sub-message past its parent", nested_limit,
       "New limit must not be greater than current limit"},
      {"member past the end", {0x9A, 0x01, 0x05, 0x50, 0x00}, "Unexpected EOF"},
      {"input ends in a tag", {0x9A}, "Unexpected EOF"},
      {"input ends in a varint", {0x08, 0x80}, "Unexpected EOF"},
      {"fixed64 cut off", {0x09, 1, 2, 3}, "Unexpected EOF"},
      {"unknown length-delimited past the end", {0x0A, 0x05, 0x01}, "Unexpected EOF"},
      {"group open at the end", {0x0B, 0x08, 0x01}, "Unexpected EOF"},
      {"group past the recursion limit", deep_groups, "Over recursion limit"},
      {"length overflow",
       {0x9A, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "Limit overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << c.what;
}

TEST(MessageCodec, LengthErrorsDependOnWhatIsRead) {
  // Inside Misc (length 3, field close_reason 4 with wire type 2): a text reaching past the limit
  // is truncated; bytes (AudioFrame.data) past the limit are an unexpected end.
  EXPECT_EQ(parse_error({0x9A, 0x01, 0x03, 0x4A, 0x05, 0x41}), "Truncated message");
  EXPECT_EQ(parse_error({0x5A, 0x03, 0x0A, 0x05, 0x41}), "Unexpected EOF");
  // Unknown length-delimited past the limit of its sub-message.
  EXPECT_EQ(parse_error({0x2A, 0x03, 0x7A, 0x05, 0x41}), "Truncated message");
  // Past the end of the input (the enclosing limit lies beyond it): below 10,000,000 bytes an
  // unexpected end, from 10,000,000 on truncated.
  EXPECT_EQ(parse_error({0x5A, 0x7F, 0x0A, 0x05, 0x41}), "Unexpected EOF");
  Bytes8 huge_audio = {0x5A, 0x80, 0xAE, 0xE2, 0x04, 0x0A, 0x80, 0xAD, 0xE2, 0x04, 0x41};
  EXPECT_EQ(parse_error(huge_audio), "Truncated message");
  // A skipped value inside a group past the end.
  EXPECT_EQ(parse_error({0x0B, 0x12, 0x05, 0x00}), "Unexpected EOF");
  // Inside a sub-message: a group's skipped value past the limit.
  EXPECT_EQ(parse_error({0x2A, 0x04, 0x0B, 0x12, 0x05, 0x00, 0x00, 0x00}), "Truncated message");
}

TEST(MessageCodec, RecursionLimitCountsNestedGroups) {
  // At top level an unknown group may hold 100 nested groups.
  Bytes8 ok;
  for (int i = 0; i < 101; ++i) ok.push_back(0x0B);
  for (int i = 0; i < 101; ++i) ok.push_back(0x0C);
  EXPECT_TRUE(parse_message_from_bytes(ok));
  Bytes8 too_deep;
  for (int i = 0; i < 102; ++i) too_deep.push_back(0x0B);
  for (int i = 0; i < 102; ++i) too_deep.push_back(0x0C);
  EXPECT_EQ(parse_error(too_deep), "Over recursion limit");
}

TEST(MessageCodec, NumberEncodings) {
  vqz::VideoFrame frame;
  frame.display = -1;
  EXPECT_EQ(encode_any(frame),
            (Bytes8{0x70, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(frame.compute_size(), 11u);

  vqz::DisplayInfo d;
  d.x = -1;
  EXPECT_EQ(encode_any(d), (Bytes8{0x08, 0x01}));
  d.x = 1;
  EXPECT_EQ(encode_any(d), (Bytes8{0x08, 0x02}));

  vqz::DisplayInfo scale;
  scale.scale = -0.0;
  EXPECT_TRUE(encode_any(scale).empty());
  scale.scale = std::nan("");
  EXPECT_EQ(encode_any(scale).size(), 9u);
  auto back = parse_from_bytes<vqz::DisplayInfo>(encode_any(scale));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->scale));
  EXPECT_FALSE(*back == *back);  // NaN is unequal to itself

  // Redundant high zero groups read as the value.
  auto redundant = parse_from_bytes<vqz::VideoFrame>(Bytes8{0x70, 0x81, 0x00});
  ASSERT_TRUE(redundant);
  EXPECT_EQ(redundant->display, 1);
}

TEST(MessageCodec, PackedListsReadBothFormsAndWritePacked) {
  auto m = parse_from_bytes<vqz::MouseEvent>(Bytes8{0x22, 0x02, 0x01, 0x02, 0x20, 0x03});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->modifiers, (std::vector<vqz::ControlKey>{vqz::ControlKey(1), vqz::ControlKey(2),
                                                        vqz::ControlKey(3)}));
  EXPECT_EQ(encode_any(*m), (Bytes8{0x22, 0x03, 0x01, 0x02, 0x03}));

  vqz::MouseEvent negative;
  negative.modifiers = {vqz::ControlKey(-1), vqz::ControlKey(500)};
  Bytes8 wire = encode_any(negative);
  EXPECT_EQ(wire[0], 0x22);
  EXPECT_EQ(wire[1], 12);  // ten bytes for -1, two for 500
  auto back = parse_from_bytes<vqz::MouseEvent>(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->modifiers, negative.modifiers);

  // A packed list past the end of its message.
  EXPECT_FALSE(parse_from_bytes<vqz::MouseEvent>(Bytes8{0x22, 0x05, 0x01}));
}

TEST(MessageCodec, PackedInt32ReserveIsBoundedByTheBytesPresent) {
  // A 17-byte frame claiming a packed list of 10,000,000 bytes: the reader must fail without
  // reserving room for ten million elements. CaptureDisplays.add (field 1) is a packed int32.
  Bytes8 frame = {0x0A, 0x80, 0xAD, 0xE2, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(frame.size(), 17u);
  auto r = parse_from_bytes<vqz::CaptureDisplays>(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unexpected EOF");

  // With a correct length the list is read, and its capacity follows the data.
  Bytes8 ok = {0x0A, 0x03, 1, 2, 3};
  auto good = parse_from_bytes<vqz::CaptureDisplays>(ok);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->add, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_LE(good->add.capacity(), 3u);
}

TEST(MessageCodec, UndeclaredEnumNumbersSurvive) {
  vqz::KeyEvent key;
  key.set_control_key(vqz::ControlKey(500));
  auto back = parse_from_bytes<vqz::KeyEvent>(encode_any(key));
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<int32_t>(back->control_key()), 500);
  EXPECT_EQ(vqz::control_key_from_i32(500), std::nullopt);
  EXPECT_EQ(vqz::control_key_from_i32(1), vqz::ControlKey::Alt);

  vqz::OptionMessage option;
  option.image_quality = vqz::ImageQuality(1);
  EXPECT_EQ(encode_any(option), (Bytes8{0x08, 0x01}));
}

TEST(MessageCodec, OneofWrittenAfterPlainFields) {
  vqz::VideoFrame frame;
  frame.display = 2;
  frame.mut_vp9s();
  EXPECT_EQ(encode_any(frame), (Bytes8{0x70, 0x02, 0x32, 0x00}));

  vqz::LoginResponse response;
  response.enable_trusted_devices = true;
  response.set_error("x");
  EXPECT_EQ(encode_any(response), (Bytes8{0x18, 0x01, 0x0A, 0x01, 'x'}));
}

TEST(MessageCodec, OptionMessageDefaultsEncodeToNothing) {
  vqz::OptionMessage option;
  EXPECT_TRUE(encode_any(option).empty());
  // Fields 13 and 14 from a peer are kept and written after the known fields.
  auto back = parse_from_bytes<vqz::OptionMessage>(Bytes8{0x68, 0x01, 0x08, 0x02});
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_any(*back), (Bytes8{0x08, 0x02, 0x68, 0x01}));
  option.supported_decoding.mut();
  EXPECT_EQ(encode_any(option), (Bytes8{0x52, 0x00}));
}

TEST(MessageCodec, ByteFieldsShareTheReceivedFrame) {
  vqz::Message m;
  vqz::EncodedVideoFrame ef;
  ef.data = Bytes(std::string(64 * 1024, 'v'));
  m.mut_video_frame().mut_vp9s().frames.push_back(ef);
  Bytes frame = Bytes::from_vector(encode(m));
  auto back = parse_message_from_bytes(frame);
  ASSERT_TRUE(back);
  const Bytes& data = back->video_frame().vp9s().frames.at(0).data;
  EXPECT_EQ(data.size(), 64u * 1024u);
  EXPECT_TRUE(data.shares_buffer_with(frame));
  EXPECT_GE(data.data(), frame.data());
  EXPECT_LT(data.data(), frame.data() + frame.size());
  EXPECT_EQ(*back, m);
}

TEST(RendezvousCodec, RoundTripAndErrors) {
  vqz::RendezvousMessage msg;
  msg.mut_register_peer().id = "123456789";
  msg.mut_register_peer().serial = 3;
  auto bytes = rendezvous_message_write_to_bytes(msg);
  ASSERT_TRUE(bytes);
  auto back = rendezvous_message_parse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msg);
  auto bad = rendezvous_message_parse(Bytes8{0x0E});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Incorrect tag");
}

Bytes8 varint_of(uint64_t v) {
  Bytes8 out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes8 delimited(uint8_t tag, const Bytes8& body) {
  return cat({{tag}, varint_of(body.size()), body});
}

// Frames of many values, short and long (long ones reach the output without passing through the
// writer's scratch), past the scratch's first size and past what it keeps between encodings: the
// bytes are those built here field by field, through either entry point, twice in a row.
TEST(MessageCodec, LongValuesAndLargeFramesKeepTheFieldOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // of the frames' data, in order
  };
  std::vector<size_t> many_short(200, 100);
  std::vector<size_t> mixed;
  for (int i = 0; i < 100; ++i) mixed.push_back(i % 2 ? 70'000 : 700);
  const Case cases[] = {
      {"one long value", {5000}},
      {"long values between short ones", {10, 2000, 0, 1023, 1024, 3000, 5}},
      {"short values past the scratch", many_short},
      {"long and short past what the scratch keeps", mixed},
  };
  for (const Case& c : cases) {
    vqz::Message m;
    vqz::VideoFrame& frame = m.mut_video_frame();
    frame.display = 3;
    Bytes8 frames;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      vqz::EncodedVideoFrame ef;
      Bytes8 data(c.sizes[i], static_cast<uint8_t>('a' + i % 26));
      ef.data = Bytes(std::string(data.begin(), data.end()));
      ef.key = i % 3 == 0;
      ef.pts = static_cast<int64_t>(i * 1000);
      frame.mut_vp9s().frames.push_back(std::move(ef));
      Bytes8 body = data.empty() ? Bytes8{} : delimited(0x0A, data);
      if (i % 3 == 0) body = cat({body, {0x10, 0x01}});
      if (i != 0) body = cat({body, {0x18}, varint_of(i * 1000)});
      frames = cat({frames, delimited(0x0A, body)});
    }
    Bytes8 expected = delimited(0x32, cat({{0x70, 0x03}, delimited(0x32, frames)}));
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(encode(m), expected) << c.name;
      EXPECT_EQ(m.cached_size(), expected.size()) << c.name;
      Bytes8 appended = {0xAA};
      {
        WireWriter w(appended);
        ASSERT_TRUE(message_write_to(m, w));
      }
      EXPECT_EQ(appended, cat({{0xAA}, expected})) << c.name;
    }
    auto back = parse_message_from_bytes(expected);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, m) << c.name;
  }
}

// Each thread writes through its own scratch: threads that encode at once, frames large and
// small, each get their own bytes.
TEST(MessageCodec, ThreadsEncodeAtOnce) {
  std::vector<vqz::Message> messages(4);
  std::vector<Bytes8> expected;
  for (size_t t = 0; t < messages.size(); ++t) {
    vqz::LoginRequest& lr = messages[t].mut_login_request();
    lr.username = std::string(10 + t * 3000, static_cast<char>('a' + t));
    lr.my_id = std::to_string(t);
    lr.session_id = t + 1;
    expected.push_back(encode(messages[t]));
  }
  std::vector<int> mismatches(messages.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < messages.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (encode(messages[t]) != expected[t]) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(messages.size(), 0));
}

// Records whose numbers follow (in the writer's last-first order) a text, each at every position
// around the end of the writer's first scratch: the numbers never run past the room made for them
// (the sanitizer build sees any write outside the scratch) and the frame reads back.
TEST(MessageCodec, NumbersAfterTextsAtEveryScratchPosition) {
  vqz::Message m;
  vqz::PeerInfo& info = m.mut_peer_info();
  for (int i = 0; i < 24; ++i) {
    vqz::DisplayInfo d;
    d.x = INT32_MIN;  // five bytes each
    d.y = INT32_MIN;
    d.width = -1;  // ten bytes each
    d.height = -1;
    d.name = std::string(200, 'n');  // longer than the room made for the numbers
    d.online = true;
    d.scale = 1.5;
    info.displays.push_back(d);
  }
  for (size_t len = 0; len < 260; ++len) {
    // The display written first moves every other one by a byte each time.
    info.displays.back().name = std::string(len, 'm');
    Bytes8 bytes = encode(m);
    ASSERT_EQ(bytes.size(), message_compute_size(m)) << len;
    auto back = parse_message_from_bytes(bytes);
    ASSERT_TRUE(back) << len;
    ASSERT_EQ(*back, m) << len;
  }
}

}  // namespace
}  // namespace base::proto

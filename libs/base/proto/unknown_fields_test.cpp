// Unknown fields as a hostile peer sends them: as many distinct numbers as a frame can hold, in
// any order, one number's values scattered among the others. Parsing, writing and comparing must
// stay linear in the frame, and the written form must keep its grouping rule.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"

namespace base::proto {
namespace {

using Bytes8 = std::vector<uint8_t>;

void put_varint(Bytes8& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

struct Wire {
  uint32_t number;
  uint32_t wire_type;  // 0, 1, 2 or 5
  uint64_t value;      // the length for wire type 2 (its bytes are 'a', 'b', ...)
};

void put(Bytes8& out, const Wire& w) {
  put_varint(out, (uint64_t{w.number} << 3) | w.wire_type);
  switch (w.wire_type) {
    case 0:
      put_varint(out, w.value);
      break;
    case 1:
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(w.value >> (8 * i)));
      break;
    case 5:
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w.value >> (8 * i)));
      break;
    default:
      put_varint(out, w.value);
      for (uint64_t i = 0; i < w.value; ++i) out.push_back(static_cast<uint8_t>('a' + i % 26));
      break;
  }
}

Bytes8 frame_of(const std::vector<Wire>& values) {
  Bytes8 out;
  for (const Wire& w : values) put(out, w);
  return out;
}

// The written form by the rule itself: numbers ascending, and per number fixed32, fixed64,
// varint, then length-delimited values, each in arrival order.
Bytes8 grouped(const std::vector<Wire>& values) {
  std::map<uint32_t, std::vector<Wire>> by_number;
  for (const Wire& w : values) by_number[w.number].push_back(w);
  Bytes8 out;
  for (const auto& [number, list] : by_number) {
    for (uint32_t wire_type : {5u, 1u, 0u, 2u}) {
      for (const Wire& w : list) {
        if (w.wire_type == wire_type) put(out, w);
      }
    }
  }
  return out;
}

// Distinct numbers from 2048 up (three-byte tags, declared by no message), one-byte values:
// about a megabyte of frame.
std::vector<Wire> distinct_numbers(size_t count, bool descending) {
  std::vector<Wire> values;
  values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t offset = static_cast<uint32_t>(descending ? count - 1 - i : i);
    values.push_back({2048 + offset, 0, i % 128});
  }
  return values;
}

TEST(UnknownFields, MegabyteOfDistinctNumbersParsesAndRoundTrips) {
  constexpr size_t kCount = 260'000;  // 4 bytes each
  struct Shape {
    const char* what;
    std::vector<Wire> values;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"ascending", distinct_numbers(kCount, false)});
  shapes.push_back({"descending", distinct_numbers(kCount, true)});
  {
    // A scattered order: a multiplicative permutation of the numbers, every wire type.
    std::vector<Wire> scattered;
    for (size_t i = 0; i < kCount; ++i) {
      uint32_t n = 2048 + static_cast<uint32_t>((i * 7919) % kCount);
      uint32_t wire_type = std::array<uint32_t, 4>{0, 1, 2, 5}[i % 4];
      scattered.push_back({n, wire_type, wire_type == 2 ? i % 3 : i});
    }
    shapes.push_back({"scattered", std::move(scattered)});
  }
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    const Bytes8 frame = frame_of(s.values);
    ASSERT_GT(frame.size(), 1'000'000u);
    auto m = parse_message_from_bytes(frame);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_NE(m->unknown_fields(), nullptr);
    EXPECT_EQ(m->unknown_fields()->size(), s.values.size());
    const Bytes8 written = *message_write_to_bytes(*m);
    EXPECT_EQ(written.size(), frame.size());
    EXPECT_TRUE(written == grouped(s.values));
    auto again = parse_message_from_bytes(written);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *m);
    vqz::Message copy = *m;
    EXPECT_TRUE(copy == *again);
    EXPECT_TRUE(*message_write_to_bytes(copy) == written);
  }
}

TEST(UnknownFields, RendezvousDatagramOfDistinctNumbers) {
  const std::vector<Wire> values = distinct_numbers(16'000, true);  // 64 KB
  const Bytes8 datagram = frame_of(values);
  auto m = rendezvous_message_parse(datagram);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(*rendezvous_message_write_to_bytes(*m) == grouped(values));
}

TEST(UnknownFields, ScatteredValuesComeOutGroupedInArrivalOrder) {
  // Short sets and long ones (sorted in other ways), with numbers over the whole 29-bit range or
  // a narrow one, and a few numbers met many times among the rest.
  for (size_t count : {5u, 255u, 256u, 3000u}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << count << " values, seed " << seed);
      std::mt19937 rng(seed);
      const uint32_t spread = seed % 2 ? (1u << 29) - 2048 : 500;
      std::vector<Wire> values;
      for (size_t i = 0; i < count; ++i) {
        uint32_t n = rng() % 4 == 0 ? 2048 + rng() % 3 : 2048 + rng() % spread;
        uint32_t wire_type = std::array<uint32_t, 4>{0, 1, 2, 5}[rng() % 4];
        values.push_back({n, wire_type, wire_type == 2 ? rng() % 4 : uint64_t{rng()}});
      }
      auto m = parse_message_from_bytes(frame_of(values));
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*message_write_to_bytes(*m), grouped(values));
    }
  }
  // The written grouping also holds inside a nested message: Misc holding field 2050 three times.
  Bytes8 misc_body = frame_of({{2050, 2, 1}, {2050, 5, 7}, {2049, 0, 3}, {2050, 0, 9}});
  Bytes8 frame = {0x9A, 0x01, static_cast<uint8_t>(misc_body.size())};
  frame.insert(frame.end(), misc_body.begin(), misc_body.end());
  auto m = parse_message_from_bytes(frame);
  ASSERT_TRUE(m);
  Bytes8 expected_body = frame_of({{2049, 0, 3}, {2050, 5, 7}, {2050, 0, 9}, {2050, 2, 1}});
  Bytes8 expected = {0x9A, 0x01, static_cast<uint8_t>(expected_body.size())};
  expected.insert(expected.end(), expected_body.begin(), expected_body.end());
  EXPECT_EQ(*message_write_to_bytes(*m), expected);
  auto field = m->misc().unknown_fields()->find(2050);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->fixed32, (std::vector<uint32_t>{7}));
  EXPECT_EQ(field->varint, (std::vector<uint64_t>{9}));
  EXPECT_EQ(field->length_delimited, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(m->misc().unknown_fields()->find(2051));
}

TEST(UnknownFields, EqualityIgnoresTheOrderOfNumbersButNotOfOneNumbersValues) {
  UnknownFields a;
  a.add_varint(7, 1);
  a.add_length_delimited(9, "x");
  a.add_varint(7, 2);
  UnknownFields b;
  b.add_length_delimited(9, "x");
  b.add_varint(7, 1);
  b.add_varint(7, 2);
  EXPECT_TRUE(a == b);

  UnknownFields swapped;
  swapped.add_varint(7, 2);
  swapped.add_length_delimited(9, "x");
  swapped.add_varint(7, 1);
  EXPECT_FALSE(a == swapped);

  UnknownFields other_bytes;
  other_bytes.add_varint(7, 1);
  other_bytes.add_varint(7, 2);
  other_bytes.add_length_delimited(9, "y");
  EXPECT_FALSE(a == other_bytes);

  // One number's values of different wire types may arrive in any interleaving.
  UnknownFields c;
  c.add_fixed32(7, 5);
  c.add_varint(7, 1);
  c.add_varint(7, 2);
  c.add_length_delimited(9, "x");
  UnknownFields d;
  d.add_varint(7, 1);
  d.add_length_delimited(9, "x");
  d.add_fixed32(7, 5);
  d.add_varint(7, 2);
  EXPECT_TRUE(c == d);
  EXPECT_FALSE(c == a);

  UnknownFields empty;
  a.clear();
  EXPECT_TRUE(a == empty);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.encoded_size(), 0u);
}

}  // namespace
}  // namespace base::proto

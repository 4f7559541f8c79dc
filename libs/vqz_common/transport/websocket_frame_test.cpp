#include "libs/vqz_common/transport/websocket_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

namespace vqz_common::transport {
namespace {

std::vector<std::uint8_t> header(std::uint8_t opcode, std::uint64_t size, const WsMaskKey& key) {
  std::array<std::uint8_t, kWsMaxClientHeader> out{};
  const std::size_t n = ws_client_frame_header(out, opcode, size, key);
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The masked "Hello" of RFC 6455, and the length forms at their edges.
TEST(WebSocketFrameTest, HeadersAndTheMaskedHello) {
  const WsMaskKey key{0x37, 0xfa, 0x21, 0x3d};
  EXPECT_EQ(header(0x1, 5, key), (std::vector<std::uint8_t>{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}));
  const std::string hello = "Hello";
  std::vector<std::uint8_t> masked(hello.size());
  ws_mask(masked.data(), reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(), key);
  EXPECT_EQ(masked, (std::vector<std::uint8_t>{0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  struct Case {
    std::uint64_t size;
    std::vector<std::uint8_t> length_bytes;
  };
  const Case cases[] = {
      {0, {0x80}},
      {125, {0xfd}},
      {126, {0xfe, 0x00, 0x7e}},
      {65535, {0xfe, 0xff, 0xff}},
      {65536, {0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {0x0123456789abcdefULL, {0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> expected{0x82};
    expected.insert(expected.end(), c.length_bytes.begin(), c.length_bytes.end());
    expected.insert(expected.end(), key.begin(), key.end());
    EXPECT_EQ(header(kWsOpcodeBinary, c.size, key), expected);
    // The accepting end's header: the same lengths without the mask bit and key.
    std::array<std::uint8_t, kWsMaxClientHeader> out{};
    const std::size_t n = ws_server_frame_header(out, kWsOpcodeBinary, c.size);
    std::vector<std::uint8_t> unmasked{0x82};
    unmasked.insert(unmasked.end(), c.length_bytes.begin(), c.length_bytes.end());
    unmasked[1] &= 0x7f;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), unmasked);
  }
}

// Every offset into the key, lengths around the word and step sizes, unaligned ends, in place.
TEST(WebSocketFrameTest, MaskMatchesBytewiseAtEveryOffsetAndAlignment) {
  std::mt19937 random(41);
  std::vector<std::uint8_t> source(4096 + 16);
  for (auto& b : source) b = static_cast<std::uint8_t>(random());
  const WsMaskKey key{0x01, 0x80, 0xfe, 0x5a};
  std::vector<std::size_t> sizes;
  for (std::size_t s = 0; s <= 70; ++s) sizes.push_back(s);
  // Around the steps of 32 and 128 bytes.
  for (std::size_t s : {95u, 96u, 127u, 128u, 129u, 159u, 160u, 161u, 255u, 256u, 257u}) {
    sizes.push_back(s);
  }
  sizes.push_back(4095);
  sizes.push_back(4096);
  for (std::size_t offset = 0; offset < 9; ++offset) {
    for (std::size_t align = 0; align < 8; ++align) {
      for (std::size_t size : sizes) {
        SCOPED_TRACE(testing::Message() << offset << " " << align << " " << size);
        std::vector<std::uint8_t> expected(size);
        for (std::size_t i = 0; i < size; ++i) {
          expected[i] = source[align + i] ^ key[(offset + i) % 4];
        }
        std::vector<std::uint8_t> out(size + 16, 0xcc);
        ws_mask(out.data() + 3, source.data() + align, size, key, offset);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 3));
        ASSERT_EQ(out[2], 0xcc);
        ASSERT_EQ(out[3 + size], 0xcc);
        std::vector<std::uint8_t> in_place(
            source.begin() + static_cast<std::ptrdiff_t>(align),
            source.begin() + static_cast<std::ptrdiff_t>(align + size));
        ws_mask(in_place.data(), in_place.data(), size, key, offset);
        ASSERT_EQ(in_place, expected);
      }
    }
  }
}

// Masking a payload in two pieces, the second at its offset, equals masking it whole.
TEST(WebSocketFrameTest, MaskInPiecesFollowsTheKeysRotation) {
  std::vector<std::uint8_t> source(1000);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const WsMaskKey key{0xde, 0xad, 0xbe, 0xef};
  std::vector<std::uint8_t> whole(source.size()), pieces(source.size());
  ws_mask(whole.data(), source.data(), source.size(), key);
  for (std::size_t cut : {1u, 3u, 5u, 333u, 999u}) {
    ws_mask(pieces.data(), source.data(), cut, key, 0);
    ws_mask(pieces.data() + cut, source.data() + cut, source.size() - cut, key, cut);
    EXPECT_EQ(pieces, whole) << cut;
  }
}

TEST(WebSocketFrameTest, KeysDiffer) {
  WsMaskKeys keys;
  std::set<WsMaskKey> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(keys.next());
  // 1000 draws of 32 random bits: a repeat is a one-in-ten-thousand event, a run of them a fault.
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
}  // namespace vqz_common::transport

#include "libs/vqz_common/compress/compress.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <string>

#include "libs/base/random_bytes_test_support.h"
#include "proto/message.pb.h"

namespace vqz_common::compress {
namespace {

using ByteVector = std::vector<std::uint8_t>;

using base::testing::random_bytes;

ByteVector concat(const ByteVector& a, const ByteVector& b) {
  ByteVector out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(CompressTest, RoundTripsAnyInput) {
  ByteVector text(200000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = "pelvantor "[i % 10];
  for (const ByteVector& input : {ByteVector{}, ByteVector{42}, random_bytes(100000, 1), text}) {
    auto packed = compress(input);
    ASSERT_FALSE(packed.empty()) << "an empty input still gives a frame";
    EXPECT_LE(packed.size(), compress_bound(input.size()));
    EXPECT_EQ(decompress(packed), input);
  }
}

TEST(CompressTest, OnlyAResultSmallerThanTheInputIsGivenBack) {
  ByteVector text(200000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = "pelvantor "[i % 10];
  // The large input first: the thread's output room then holds stale bytes for the small ones.
  for (const ByteVector& input :
       {text, random_bytes(131072, 3), ByteVector{}, ByteVector{42}, ByteVector(64, 'a')}) {
    auto packed = compress_if_smaller(input);
    if (input.size() > 1000 && input != text) {
      EXPECT_TRUE(packed.empty()) << "random bytes do not shrink";
    } else if (input.size() < 10) {
      EXPECT_TRUE(packed.empty()) << "a frame's header alone is larger";
    } else {
      ASSERT_FALSE(packed.empty());
      EXPECT_LT(packed.size(), input.size());
      EXPECT_EQ(packed, compress(input));
      EXPECT_EQ(decompress(packed), input);
    }
  }
}

TEST(CompressTest, BadInputDecodesToNothing) {
  auto frame = compress(random_bytes(5000, 2));
  ByteVector cut(frame.begin(), frame.end() - 3);
  ByteVector garbage = random_bytes(1000, 3);
  for (const ByteVector& input :
       {ByteVector{}, garbage, cut, ByteVector(frame.begin(), frame.begin() + 4)}) {
    EXPECT_TRUE(decompress(input).empty());
  }
  // A good frame followed by a cut one loses everything rather than returning half.
  EXPECT_TRUE(decompress(concat(frame, cut)).empty());
}

TEST(CompressTest, FramesBackToBackDecodeToTheirConcatenation) {
  ByteVector a = random_bytes(3000, 4), b = random_bytes(200000, 5);
  EXPECT_EQ(decompress(concat(compress(a), compress(b))), concat(a, b));
}

TEST(CompressTest, OutputLimitIsExactly256MiB) {
  // 256 frames of 1 MiB of zeros decode to exactly the limit; one more byte is too much.
  ByteVector mib_frame = compress(ByteVector(1 << 20, 0));
  ByteVector at_limit;
  for (int i = 0; i < 256; ++i) at_limit.insert(at_limit.end(), mib_frame.begin(), mib_frame.end());
  auto full = decompress(at_limit);
  EXPECT_EQ(full.size(), kDecompressLimit);
  EXPECT_LE(full.capacity(), kDecompressLimit);
  EXPECT_TRUE(decompress(concat(at_limit, compress(ByteVector{7}))).empty());
}

TEST(CompressTest, GivenLimitBoundsTheBufferAndReportsWhatWasDecoded) {
  // Three frames of 1 MiB each; the decoder's output, kept or refused, is counted.
  ByteVector mib_frame = compress(ByteVector(1 << 20, 0));
  ByteVector three = concat(concat(mib_frame, mib_frame), mib_frame);
  const std::size_t size = 3u << 20;
  struct Case {
    std::size_t limit;
    bool fits;
  } cases[] = {{size, true}, {size + 12345, true}, {size - 1, false}, {1000, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::size_t decoded = 7;
    auto out = decompress(three, c.limit, decoded);
    if (c.fits) {
      EXPECT_EQ(out, ByteVector(size, 0));
      EXPECT_EQ(decoded, size);
      EXPECT_LE(out.capacity(), c.limit);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(decoded, c.limit + 1);
    }
  }
  // A good frame and then a cut one: nothing back, but the first frame's bytes were decoded.
  std::size_t decoded = 0;
  ByteVector cut(mib_frame.begin(), mib_frame.end() - 3);
  EXPECT_TRUE(decompress(concat(mib_frame, cut), size, decoded).empty());
  EXPECT_GE(decoded, std::size_t{1} << 20);
}

TEST(CompressTest, CursorGeometryIsCheckedBeforeDecoding) {
  auto pixels = compress(ByteVector(4 * 4 * 4, 0xff));
  struct Case {
    std::uint32_t w, h;
    std::int32_t hx, hy;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {4, 4, 3, 3, nullptr},
      {513, 1, 0, 0, "invalid source size 513x1"},
      {0, 10, 0, 0, "invalid source size 0x10"},
      {static_cast<std::uint32_t>(-4), 4, 0, 0, "invalid source size 4294967292x4"},
      {4, 4, 4, 0, "hotspot (4,0) is outside the cursor image"},
      {4, 4, -1, 0, "hotspot (-1,0) is outside the cursor image"},
      {4, 4, 0, 4, "hotspot (0,4) is outside the cursor image"},
  };
  for (const auto& c : cases) {
    auto r = decompress_cursor_colors(c.w, c.h, c.hx, c.hy, pixels);
    if (c.error) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, ByteVector(64, 0xff));
    }
  }
  // The largest cursor passes the size check (and then fails on its pixels).
  auto big = decompress_cursor_colors(512, 512, 0, 0, pixels);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid RGBA length: expected 1048576, got 64");
}

TEST(CursorTest, PixelsOfTheWrongSizeOrTooMuchDataFail) {
  auto r = decompress_cursor_colors(4, 4, 0, 0, compress(ByteVector(60, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid RGBA length: expected 64, got 60");

  r = decompress_cursor_colors(4, 4, 0, 0, compress(ByteVector(68, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Destination buffer is too small");

  ByteVector oversized(compress_bound(64) + 1, 0);
  r = decompress_cursor_colors(4, 4, 0, 0, oversized);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("compressed cursor data too large: {} bytes (limit {})", oversized.size(),
                        compress_bound(64)));

  r = decompress_cursor_colors(4, 4, 0, 0, random_bytes(50, 9));
  EXPECT_FALSE(r);
}

TEST(CursorTest, MessageKeepsOtherFieldsAndGetsDecodedColors) {
  auto packed = compress(ByteVector(2 * 3 * 4, 0x11));
  vqz::CursorData c;
  c.id = 77;
  c.hotx = 1;
  c.hoty = 2;
  c.width = 2;
  c.height = 3;
  c.colors = base::proto::Bytes(std::span<const std::uint8_t>(packed));
  auto r = decompress_cursor(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 77u);
  EXPECT_EQ(r->colors.to_vector(), ByteVector(24, 0x11));
  c.width = -1;
  auto bad = decompress_cursor(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid source size 4294967295x3");
}

TEST(CompressTest, TimeoutPassesResultsAndCutsSlowSteps) {
  boost::asio::io_context io;
  auto quick = []() -> boost::asio::awaitable<int> { co_return 5; };
  auto slow = []() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::seconds(30));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return 6;
  };
  auto nothing = []() -> boost::asio::awaitable<void> { co_return; };
  std::optional<base::Result<int>> a, b;
  std::optional<base::Result<void>> c;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        a = co_await timeout(quick());
        b = co_await timeout(slow());
        c = co_await timeout(nothing());
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, 5);
  ASSERT_TRUE(b && !*b);
  EXPECT_EQ(b->error().message(), "deadline has elapsed");
  ASSERT_TRUE(c && *c);
}

}  // namespace
}  // namespace vqz_common::compress

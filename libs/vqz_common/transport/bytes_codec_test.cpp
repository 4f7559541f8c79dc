#include "libs/vqz_common/transport/bytes_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vqz_common::transport {
namespace {

std::vector<std::uint8_t> encode(const BytesCodec& codec, const Payload& payload) {
  FrameBuffer out;
  auto r = codec.encode_frame(payload, out);
  EXPECT_TRUE(r.has_value());
  return {out.data(), out.data() + out.size()};
}

TEST(BytesCodecTest, HeaderWidthFollowsLengthLimits) {
  struct Case {
    std::size_t length;
    std::size_t header;
  };
  const Case cases[] = {{0, 1},       {63, 1},      {64, 2},         {16383, 2},     {16384, 3},
                        {4194303, 3}, {4194304, 4}, {1073741823, 4}, {1073741824, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(BytesCodec::header_size_for(c.length), c.header) << c.length;
  }
  // Real round trips across the boundaries that fit comfortably in memory.
  for (std::size_t n : {0, 1, 63, 64, 16383, 16384, 4194303, 4194304}) {
    BytesCodec codec;
    Payload payload(n, static_cast<std::uint8_t>(n * 7));
    FrameBuffer buf;
    buf.append(encode(codec, payload));
    EXPECT_EQ(buf.size(), n + BytesCodec::header_size_for(n));
    auto decoded = codec.decode_frame(buf);
    ASSERT_TRUE(decoded && *decoded) << n;
    EXPECT_EQ(**decoded, payload);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(BytesCodecTest, KnownHeaderBytes) {
  BytesCodec codec;
  auto five = encode(codec, Payload{1, 2, 3, 4, 5});
  EXPECT_EQ(five, (std::vector<std::uint8_t>{0x14, 1, 2, 3, 4, 5}));
  auto three_hundred = encode(codec, Payload(300, 0xAA));
  ASSERT_EQ(three_hundred.size(), 302u);
  EXPECT_EQ(three_hundred[0], 0xB1);
  EXPECT_EQ(three_hundred[1], 0x04);
  EXPECT_EQ(encode(codec, Payload{}), (std::vector<std::uint8_t>{0x00}));
  // 3-byte header: low 16 bits of n*4+2, then n >> 14.
  auto big = encode(codec, Payload(100000, 0));
  EXPECT_EQ(big[0], static_cast<std::uint8_t>((100000 * 4 + 2) & 0xFF));
  EXPECT_EQ(big[1], static_cast<std::uint8_t>(((100000 * 4 + 2) >> 8) & 0xFF));
  EXPECT_EQ(big[2], static_cast<std::uint8_t>(100000 >> 14));
}

TEST(BytesCodecTest, OverflowLeavesOutputUnchanged) {
  BytesCodec codec;
  FrameBuffer out;
  out.append(std::vector<std::uint8_t>{9, 9});
  // A span claiming 2^30 bytes is never read: the length alone decides.
  std::uint8_t byte = 0;
  std::span<const std::uint8_t> huge(&byte, std::size_t{1} << 30);
  auto r = codec.encode_frame(huge, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Overflow");
  EXPECT_EQ(out.size(), 2u);
}

TEST(BytesCodecTest, FrameFedOneByteAtATimeDecodesOnce) {
  BytesCodec encoder;
  Payload payload(20000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const auto wire = encode(encoder, payload);
  BytesCodec codec;
  FrameBuffer buf;
  int payloads = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    buf.append({&wire[i], 1});
    auto decoded = codec.decode_frame(buf);
    ASSERT_TRUE(decoded);
    if (*decoded) {
      ++payloads;
      EXPECT_EQ(i, wire.size() - 1);
      EXPECT_EQ(**decoded, payload);
    } else if (i >= 2) {
      // The header was taken once; only payload bytes stay buffered.
      EXPECT_EQ(buf.size(), i + 1 - 3);
    }
  }
  EXPECT_EQ(payloads, 1);
}

TEST(BytesCodecTest, TwoFramesInOneReadAndOversizedHeader) {
  BytesCodec codec;
  FrameBuffer buf;
  auto a = encode(codec, Payload{1});
  auto b = encode(codec, Payload{2, 3});
  buf.append(a);
  buf.append(b);
  // A 2-byte header for length 10 is accepted.
  std::vector<std::uint8_t> wide = {0x29, 0x00};
  wide.resize(12, 7);
  buf.append(wide);
  auto first = codec.decode_frame(buf);
  auto second = codec.decode_frame(buf);
  auto third = codec.decode_frame(buf);
  ASSERT_TRUE(first && *first && second && *second && third && *third);
  EXPECT_EQ(**first, Payload{1});
  EXPECT_EQ(**second, (Payload{2, 3}));
  EXPECT_EQ(**third, Payload(10, 7));
  auto none = codec.decode_frame(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(BytesCodecTest, MaximumPayloadLength) {
  for (std::size_t n : {100, 101}) {
    BytesCodec codec;
    codec.set_max_payload_length(100);
    FrameBuffer buf;
    buf.append(encode(BytesCodec(), Payload(n, 1)));
    const std::size_t before = buf.size();
    auto decoded = codec.decode_frame(buf);
    if (n == 100) {
      ASSERT_TRUE(decoded && *decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), "Too big packet");
      EXPECT_EQ(decoded.error().kind(), base::ErrorKind::kInvalidData);
      EXPECT_EQ(buf.size(), before);  // the header stays
      EXPECT_FALSE(codec.awaiting_payload());
    }
  }
}

TEST(BytesCodecTest, HugeAnnouncedFrameGrowsBufferInBoundedSteps) {
  BytesCodec codec;
  FrameBuffer buf;
  // 4-byte header announcing 1,000,000,000 bytes, followed by a handful.
  const std::uint32_t v = 1000000000u * 4 + 3;
  std::vector<std::uint8_t> head = {static_cast<std::uint8_t>(v),
                                    static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v >> 16),
                                    static_cast<std::uint8_t>(v >> 24),
                                    1,
                                    2,
                                    3};
  buf.append(head);
  auto decoded = codec.decode_frame(buf);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(*decoded);
  EXPECT_TRUE(codec.awaiting_payload());
  EXPECT_LE(buf.capacity(), 2 * BytesCodec::kMaxReserveStep);
}

// A frame read as a socket that holds all of it would deliver it, each read as large as
// prepare_read offers: the reads fill the frame's own storage, which grows seldom (every growth
// moves what arrived) and never beyond twice what arrived plus two steps, and the payload leaves
// with that storage, its bytes intact.
TEST(BytesCodecTest, AnArrivingFrameIsReadInFewLargeReadsAndGrowsSeldom) {
  struct Case {
    std::size_t size;
    int max_growths;  // after the header's step
  };
  const Case cases[] = {{BytesCodec::kMaxReserveStep, 1},
                        {std::size_t{1} << 20, 1},
                        {(std::size_t{1} << 20) + 4096, 2},
                        {std::size_t{8} << 20, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    BytesCodec codec;
    Payload payload(c.size);
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 >> 5);
    const auto wire = encode(codec, payload);
    FrameBuffer buf;
    std::size_t at = 0;
    int growths = -1;  // the header's step comes first
    std::size_t capacity = buf.capacity();
    std::optional<Payload> got;
    while (!got) {
      auto room = codec.prepare_read(buf);
      ASSERT_GT(room.size(), 0u);
      const std::size_t n = std::min(room.size(), wire.size() - at);
      ASSERT_GT(n, 0u) << "the codec asks for more than the frame";
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      buf.commit(n);
      at += n;
      // A read after the header never takes less than the storage had room for.
      if (codec.awaiting_payload() && at < wire.size()) {
        EXPECT_EQ(buf.spare_capacity(), 0u);
      }
      auto decoded = codec.decode_frame(buf);
      ASSERT_TRUE(decoded);
      if (buf.capacity() != capacity && at > 8192) ++growths;
      capacity = buf.capacity();
      EXPECT_LE(capacity, 2 * (at + BytesCodec::kMaxReserveStep));
      if (*decoded) got = std::move(**decoded);
    }
    EXPECT_LE(growths, c.max_growths);
    EXPECT_EQ(at, wire.size());
    EXPECT_TRUE(*got == payload);
  }
}

TEST(BytesCodecTest, RawModePassesBytesThrough) {
  BytesCodec codec;
  codec.set_raw();
  FrameBuffer out;
  ASSERT_TRUE(codec.encode_frame(Payload{5, 6, 7}, out));
  EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.size()), (Payload{5, 6, 7}));
  FrameBuffer in;
  auto empty = codec.decode_frame(in);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  in.append(std::vector<std::uint8_t>{0x03, 0xFF});  // would be a 4-byte header when framed
  auto all = codec.decode_frame(in);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(**all, (Payload{0x03, 0xFF}));
}

TEST(FrameBufferTest, SplitKeepsFollowingBytes) {
  FrameBuffer buf(16);
  std::vector<std::uint8_t> bytes(5000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  buf.append(bytes);
  buf.consume(10);
  // Large head: the storage is handed over and the tail copied.
  auto head = buf.split_to(4000);
  EXPECT_EQ(head, std::vector<std::uint8_t>(bytes.begin() + 10, bytes.begin() + 4010));
  EXPECT_EQ(buf.size(), 990u);
  EXPECT_EQ(buf[0], bytes[4010]);
  // Small head: copied out.
  auto small = buf.split_to(3);
  EXPECT_EQ(small, std::vector<std::uint8_t>(bytes.begin() + 4010, bytes.begin() + 4013));
  auto room = buf.prepare(4);
  room[0] = 0xEE;
  buf.commit(1);
  EXPECT_EQ(buf.size(), 988u);
  EXPECT_EQ(buf[987], 0xEE);
}

Payload pattern(std::size_t size, std::uint32_t seed) {
  Payload bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 131 + i * 7);
  return bytes;
}

// Decodes the next frame of `wire`, fed in reads of at most 64 KiB as a socket would give them.
Payload next_frame(BytesCodec& codec, FrameBuffer& in, const std::vector<std::uint8_t>& wire,
                   std::size_t& fed) {
  for (;;) {
    auto decoded = codec.decode_frame(in);
    EXPECT_TRUE(decoded);
    if (!decoded) return {};
    if (*decoded) return std::move(**decoded);
    const std::size_t n = std::min<std::size_t>(64 * 1024, wire.size() - fed);
    EXPECT_GT(n, 0u);
    if (n == 0) return {};
    in.append({wire.data() + fed, n});
    fed += n;
  }
}

// Frames of many sizes decoded on one thread while another holds and releases their payloads in
// a different order: a storage is lent again only once nothing holds it, so every payload keeps
// its bytes until its last holder is gone.
TEST(SharedPayloadTest, PayloadsHeldAndReleasedOnAnotherThreadKeepTheirBytes) {
  constexpr std::uint32_t kFrames = 3000;
  BytesCodec codec;
  std::vector<std::uint8_t> wire;
  std::vector<std::size_t> sizes;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const std::size_t size = std::size_t{1} << (4 + i % 15);  // 16 bytes to 256 KiB
    sizes.push_back(size + i % 5);
    auto frame = encode(codec, pattern(sizes.back(), i));
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<base::proto::Bytes> queue;
  bool done = false;
  std::thread holder([&] {
    std::deque<std::pair<std::uint32_t, base::proto::Bytes>> held;
    std::uint32_t index = 0;
    auto check_and_drop = [&] {
      auto& [i, bytes] = held.front();
      ASSERT_EQ(bytes.to_vector(), pattern(sizes[i], i)) << i;
      held.pop_front();
    };
    for (;;) {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) break;
      base::proto::Bytes bytes = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      held.emplace_back(index++, std::move(bytes));
      // Holds up to a few dozen payloads, a varying number of them at a time.
      while (held.size() > 1 + index % 37) check_and_drop();
    }
    while (!held.empty()) check_and_drop();
  });
  FrameBuffer in;
  std::size_t fed = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    auto payload = shared_payload(next_frame(codec, in, wire, fed));
    ASSERT_EQ(payload.size(), sizes[i]);
    std::lock_guard lock(mutex);
    queue.push_back(std::move(payload));
    cv.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_one();
  }
  holder.join();
  EXPECT_EQ(fed, wire.size());
}

}  // namespace
}  // namespace vqz_common::transport

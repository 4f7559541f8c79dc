#include "src/port_forward_mux/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "src/port_forward_mux/flow_control.h"

namespace libquorvane::port_forward_mux {
namespace {

// Every length whose varint changes size and every kind of id (none, one byte, several, the
// ten bytes of a negative int32): the header written in front of the bytes read is what the codec
// writes, and the frame parses back to the same id and bytes.
TEST(DataFrameBuffer, EncodesAsTheCodecDoesForEveryIdAndLength) {
  const std::int32_t ids[] = {0, 1, 127, 128, 16'384, INT_MAX, -1, INT_MIN};
  const std::size_t lengths[] = {1, 2, 127, 128, 16'383, 16'384, 65'535, READ_CHUNK_SIZE};
  for (std::int32_t id : ids) {
    for (std::size_t n : lengths) {
      DataFrameBuffer buffer;
      auto room = buffer.room();
      ASSERT_EQ(room.size(), READ_CHUNK_SIZE);
      for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<std::uint8_t>(i * 7 + 3);
      const std::vector<std::uint8_t> payload(room.begin(), room.begin() + n);
      auto frame = buffer.finish(id, n);

      auto expected = base::proto::message_write_to_bytes(build_channel_data(id, payload));
      ASSERT_TRUE(expected);
      EXPECT_TRUE(std::ranges::equal(expected->span(), frame.encoded.span()))
          << "id " << id << ", " << n << " bytes";
      auto parsed = base::proto::parse_message_from_bytes(frame.encoded);
      ASSERT_TRUE(parsed) << "id " << id << ", " << n << " bytes";
      ASSERT_TRUE(parsed->has_port_forward_channel() && parsed->port_forward_channel().has_data());
      EXPECT_EQ(parsed->port_forward_channel().data().channel_id, id);
      EXPECT_TRUE(std::ranges::equal(parsed->port_forward_channel().data().data.span(), payload));
      // The message carries the same bytes without a copy of its own.
      const auto& data = frame.message.port_forward_channel().data();
      EXPECT_EQ(data.channel_id, id);
      EXPECT_TRUE(data.data.shares_buffer_with(frame.encoded));
      EXPECT_TRUE(std::ranges::equal(data.data.span(), payload));
    }
  }
}

// A buffer comes back for later frames only once no frame holds it: bytes still on their way
// are never overwritten by the next read.
TEST(DataFrameBuffer, AFrameStillHeldKeepsItsBytes) {
  std::vector<DataFrameBuffer::Frame> held;
  for (int i = 0; i < 200; ++i) {
    DataFrameBuffer buffer;
    std::fill_n(buffer.room().begin(), 100, static_cast<std::uint8_t>(i));
    held.push_back(buffer.finish(1, 100));
    if (i % 3 == 0) held.erase(held.begin());  // some frames go, their buffers are reused
  }
  for (const auto& frame : held) {
    const auto& bytes = frame.message.port_forward_channel().data().data;
    const std::uint8_t first = bytes.span()[0];
    EXPECT_TRUE(std::ranges::all_of(bytes.span(), [&](std::uint8_t b) { return b == first; }));
  }
}

}  // namespace
}  // namespace libquorvane::port_forward_mux

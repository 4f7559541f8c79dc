// Values, raw frames and blocks over a real Unix socket pair.

#include "src/ipc/ipc_value_transfer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/vqz_common/transport/any_stream_test_support.h"

namespace libquorvane::ipc {
namespace {

namespace asio = boost::asio;
using vqz_common::transport::AnyStream;
using vqz_common::transport::testing::run;
using UnixSocket = asio::local::stream_protocol::socket;

struct Pair {
  asio::io_context ctx;
  FrameConnection left;
  FrameConnection right;
  Pair() {
    UnixSocket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    left = FrameConnection{AnyStream(std::move(a))};
    right = FrameConnection{AnyStream(std::move(b))};
  }
  void send_raw_text(const std::string& text) {
    auto sent = run(
        ctx, send_raw_frame(
                 left, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(sent);
  }
};

TEST(IpcValueTransfer, ValuesArriveInOrderAndUndecodableFramesAreSkipped) {
  Pair p;
  ASSERT_TRUE(run(p.ctx, send_value(p.left, {data::Theme{"dark"}})));
  p.send_raw_text("");
  p.send_raw_text("\xff");
  p.send_raw_text(R"({"t":"Close"}x)");
  p.send_raw_text("{\"t\":\"Close\"}  \n");
  ASSERT_TRUE(run(p.ctx, send_value(p.left, {data::ClickTime{42}})));

  auto first = run(p.ctx, receive_value(p.right));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, Data{data::Theme{"dark"}});
  for (int i = 0; i < 3; ++i) {
    auto skipped = run(p.ctx, receive_value(p.right));
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
  }
  auto close = run(p.ctx, receive_value(p.right));
  ASSERT_TRUE(close && *close);
  EXPECT_EQ(**close, Data{data::Close{}});
  auto time = run(p.ctx, receive_value(p.right));
  ASSERT_TRUE(time && *time);
  EXPECT_EQ(**time, Data{data::ClickTime{42}});

  p.left.close();
  auto end = run(p.ctx, receive_value(p.right));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "reset by the peer");
}

TEST(IpcValueTransfer, BlocksTravelAsRawFramesAfterTheirValue) {
  Pair p;
  ByteVector block(1 << 16);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  Data from_cm{data::FileBlockFromCM{3, 1, ByteBuffer{block}, true, 9}};
  Data write{data::FS{FS{fs::WriteBlock{3, 2, ByteBuffer{{1, 2, 3}}, false}}}};
  ASSERT_TRUE(run(p.ctx, send_with_block(p.left, from_cm)));
  ASSERT_TRUE(run(p.ctx, send_with_block(p.left, write)));

  // The JSON never holds the block: the value frame first, then the bytes.
  auto text = run(p.ctx, receive_raw_frame(p.right));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()),
            R"({"t":"FileBlockFromCM","c":{"id":3,"file_num":1,"compressed":true,"conn_id":9}})");
  auto raw = run(p.ctx, receive_raw_frame(p.right));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, block);

  auto request = run(p.ctx, receive_with_block(p.right));
  ASSERT_TRUE(request && *request);
  EXPECT_EQ(**request, write);

  // A block value that is the last frame on its connection.
  ASSERT_TRUE(run(p.ctx, send_value(p.left, from_cm)));
  p.left.close();
  auto cut = run(p.ctx, receive_with_block(p.right));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "reset by the peer");
  auto after = run(p.ctx, receive_raw_frame(p.right));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "reset by the peer");
}

TEST(IpcValueTransfer, ReceiveWithinTimesOutAndKeepsTheConnection) {
  Pair p;
  auto waited = run(p.ctx, receive_value_within(p.right, 20));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), base::ErrorKind::kTimeout);
  ASSERT_TRUE(run(p.ctx, send_value(p.left, {data::Empty{}})));
  auto got = run(p.ctx, receive_value_within(p.right, 1000));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Data{data::Empty{}});
}

}  // namespace
}  // namespace libquorvane::ipc

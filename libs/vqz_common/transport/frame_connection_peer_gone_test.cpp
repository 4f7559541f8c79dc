// Sends on a TCP connection whose peer has gone: once one has failed, every later one fails at
// once, the direct writes as well as the writes carried on the writer thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/frame_connection.h"

namespace vqz_common::transport {
namespace {

namespace asio = boost::asio;
// Gives up after 10 s with an exception, so a send that hangs fails the test.
using transport::testing::run;

enum class Way { kSend, kFilled, kBehind };

struct Case {
  Way way;
  std::size_t size;
};

constexpr Case kCases[] = {
    {Way::kSend, 10},
    {Way::kSend, 64 * 1024},
    {Way::kSend, 1024 * 1024},
    {Way::kFilled, 10},
    {Way::kFilled, 64 * 1024},
    {Way::kBehind, 64 * 1024},
    {Way::kBehind, 1024 * 1024},
};

base::Result<void> send_once(asio::io_context& ctx, FrameConnection& connection, Case c) {
  const auto fill = [](std::span<std::uint8_t> room) { std::fill(room.begin(), room.end(), 7); };
  switch (c.way) {
    case Way::kSend: {
      const std::vector<std::uint8_t> payload(c.size, 7);
      return run(ctx, connection.send(payload));
    }
    case Way::kFilled:
      return run(ctx, connection.send_filled(c.size, fill));
    case Way::kBehind:
      return run(ctx, connection.send_filled_behind(c.size, fill, 0));
  }
  return {};
}

TEST(FrameConnectionPeerGone, EverySendAfterTheFirstFailureFailsPromptly) {
  asio::io_context ctx;
  auto [client, server] = transport::testing::tcp_pair(ctx);
  FrameConnection connection{AnyStream(std::move(client))};
  ASSERT_TRUE(connection.write_behind_ready(test_stream_threads().writer()));
  // The peer resets the connection as it closes.
  server.set_option(asio::socket_base::linger(true, 0));
  server.close();

  int sends = 0;
  int failures = 0;
  for (int round = 0; round < 4; ++round) {
    for (const Case c : kCases) {
      SCOPED_TRACE(::testing::Message() << "send " << sends << ", way " << static_cast<int>(c.way)
                                        << ", " << c.size << " bytes");
      auto sent = send_once(ctx, connection, c);
      ++sends;
      // The first send may still be taken before the reset has arrived; none after a failure.
      if (failures > 0) {
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind(), base::ErrorKind::kIo) << sent.error().message();
      }
      if (!sent) ++failures;
    }
  }
  EXPECT_GE(failures, sends - 1);
}

}  // namespace
}  // namespace vqz_common::transport

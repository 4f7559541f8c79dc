#include "libs/vqz_common/transport/udp_framed.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "libs/vqz_common/transport/any_stream_test_support.h"

namespace vqz_common::transport {
namespace {

using transport::testing::run;
using ByteVector = std::vector<std::uint8_t>;

int receive_buffer(FramedSocket& s) {
  int size = 0;
  socklen_t len = sizeof size;
  EXPECT_EQ(::getsockopt(s.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  return size;
}

TEST(FramedSocketTest, ReuseFlagDecidesWhetherAPortCanBeShared) {
  asio::io_context ctx;
  auto first = run(ctx, FramedSocket::bind("127.0.0.1:0", true, 0));
  ASSERT_TRUE(first);
  const std::string same = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  auto shared = run(ctx, FramedSocket::bind(same, true, 0));
  EXPECT_TRUE(shared);

  auto lone = run(ctx, FramedSocket::bind("127.0.0.1:0", false, 0));
  ASSERT_TRUE(lone);
  const std::string taken = "127.0.0.1:" + std::to_string(lone->local_endpoint().port());
  auto refused = run(ctx, FramedSocket::bind(taken, false, 0));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("in use"), std::string::npos)
      << refused.error().message();

  auto unresolvable = run(ctx, FramedSocket::bind("no-port-here", false, 0));
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().message(), "could not resolve to any address");
}

TEST(FramedSocketTest, ReceiveBufferSizeZeroLeavesTheDefault) {
  asio::io_context ctx;
  asio::ip::udp::socket plain(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int system_default = 0;
  socklen_t len = sizeof system_default;
  ::getsockopt(plain.native_handle(), SOL_SOCKET, SO_RCVBUF, &system_default, &len);

  auto untouched = run(ctx, FramedSocket::bind("127.0.0.1:0", false, 0));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(receive_buffer(*untouched), system_default);
  auto sized = run(ctx, FramedSocket::bind("127.0.0.1:0", false, 4096));
  ASSERT_TRUE(sized);
  EXPECT_EQ(receive_buffer(*sized), 2 * 4096);  // the kernel doubles what it is given
}

TEST(FramedSocketTest, EachDatagramIsOnePayload) {
  asio::io_context ctx;
  auto a = run(ctx, FramedSocket::bind("127.0.0.1:0", false, 0));
  auto b = run(ctx, FramedSocket::bind("127.0.0.1:0", false, 0));
  ASSERT_TRUE(a && b);
  const std::string b_text = "127.0.0.1:" + std::to_string(b->local_endpoint().port());
  const ByteVector one = {1, 2, 3};
  const ByteVector two(1000, 7);
  ASSERT_TRUE(run(ctx, udp_send_to_first(*a, one, b_text)));
  ASSERT_TRUE(run(ctx, a->send_to(two, b->local_endpoint())));
  ASSERT_TRUE(run(ctx, a->send_to(ByteVector{}, b->local_endpoint())));
  for (const ByteVector& expected : {one, two, ByteVector{}}) {
    auto got = run(ctx, b->next());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, expected);
    EXPECT_EQ(got->from, a->local_endpoint());
  }
  auto nowhere = run(ctx, udp_send_to_first(*a, one, "no-colon"));
  EXPECT_FALSE(nowhere);

  // The socket takes the family of its address.
  auto v6 = run(ctx, FramedSocket::bind("[::1]:0", false, 0));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
  EXPECT_TRUE(v6->local_endpoint().address().is_v6());
  const std::string v6_text = "[::1]:" + std::to_string(v6->local_endpoint().port());
  auto a6 = run(ctx, FramedSocket::bind("[::1]:0", false, 0));
  ASSERT_TRUE(a6);
  ASSERT_TRUE(run(ctx, udp_send_to_first(*a6, one, v6_text)));
  auto got6 = run(ctx, v6->next());
  ASSERT_TRUE(got6);
  EXPECT_EQ(got6->payload, one);
}

}  // namespace
}  // namespace vqz_common::transport

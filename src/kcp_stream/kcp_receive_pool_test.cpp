#include "src/kcp_stream/kcp_receive_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <vector>

#include "libs/base/random_bytes_test_support.h"

namespace libquorvane::kcp_stream {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using ByteVector = std::vector<std::uint8_t>;

// Receivers whose datagrams someone holds are not received into again: the next free one is,
// a new one up to the limit, then the spare, whose datagrams come without a keep. Real
// datagrams over loopback: what a held receiver got stays as it was while others receive.
TEST(KcpReceivePoolTest, AHeldReceiverIsNotReceivedIntoUntilItIsLetGo) {
  asio::io_context io;
  udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  rx.non_blocking(true);
  tx.connect(rx.local_endpoint());
  KcpReceivePool pool(rx.native_handle(), 8, 1500, 2, 2);

  auto receive = [&](std::uint32_t seed) {
    const ByteVector d = base::testing::random_bytes(1200, seed);
    EXPECT_EQ(tx.send(asio::buffer(d)), d.size());
    auto batch = pool.next();
    boost::system::error_code ec;
    EXPECT_EQ(batch.receiver.receive(rx.native_handle(), ec), 1u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(
        ByteVector(batch.receiver.datagrams()[0].begin(), batch.receiver.datagrams()[0].end()), d);
    return batch;
  };

  auto first = receive(1);
  ASSERT_TRUE(first.keep);
  const ByteVector first_bytes(first.receiver.datagrams()[0].begin(),
                               first.receiver.datagrams()[0].end());
  auto second = receive(2);
  ASSERT_TRUE(second.keep);
  EXPECT_NE(&second.receiver, &first.receiver);
  // Both held: the spare, without a keep, as often as asked.
  for (std::uint32_t seed = 3; seed < 6; ++seed) {
    auto spare = receive(seed);
    EXPECT_FALSE(spare.keep);
    EXPECT_NE(&spare.receiver, &first.receiver);
    EXPECT_NE(&spare.receiver, &second.receiver);
  }
  EXPECT_EQ(pool.made(), 2u);
  EXPECT_EQ(ByteVector(first.receiver.datagrams()[0].begin(), first.receiver.datagrams()[0].end()),
            first_bytes);

  // Let go of the second: it is received into again, and the first still is not.
  auto* second_receiver = &second.receiver;
  second.keep.reset();
  auto again = receive(6);
  EXPECT_EQ(&again.receiver, second_receiver);
  EXPECT_TRUE(again.keep);
  EXPECT_EQ(ByteVector(first.receiver.datagrams()[0].begin(), first.receiver.datagrams()[0].end()),
            first_bytes);
  EXPECT_EQ(pool.made(), 2u);
}

}  // namespace
}  // namespace libquorvane::kcp_stream

#include "src/common/key_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <vector>

namespace libquorvane::common {
namespace {

namespace asio = boost::asio;

TEST(KeyInstallation, OnlyVersionsZeroAndOneInstallAKey) {
  vqz_common::transport::StreamThreads threads;
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto stream = vqz_common::transport::make_tcp_framed_stream(
      vqz_common::transport::AnyStream(std::move(a)), {});
  KeyExchangeTranscript transcript{std::vector<std::uint8_t>(32, 1),
                                   std::vector<std::uint8_t>(32, 2), 2, 2};
  vqz_common::transport::Key key{};
  key.fill(9);
  auto refused = check_key_exchange_version(stream, key, true, transcript, threads);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported key exchange version 2");
  EXPECT_EQ(stream.encryption(), nullptr);
  EXPECT_EQ(key, vqz_common::transport::Key{});  // wiped on the refusal too

  // A transcript key of the wrong length fails the split-key derivation.
  transcript.chosen_version = 1;
  transcript.server_pk.resize(31);
  key.fill(9);
  auto short_key = check_key_exchange_version(stream, key, true, transcript, threads);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(),
            "key exchange transcript has a public key of the wrong length");
  EXPECT_EQ(key, vqz_common::transport::Key{});

  transcript.server_pk.resize(32);
  key.fill(9);
  ASSERT_TRUE(check_key_exchange_version(stream, key, true, transcript, threads));
  ASSERT_NE(stream.encryption(), nullptr);
  EXPECT_TRUE(stream.encryption()->has_direction_keys());
}

}  // namespace
}  // namespace libquorvane::common

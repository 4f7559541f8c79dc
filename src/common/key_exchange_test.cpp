#include "src/common/key_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/vqz_common/transport/webrtc_fingerprint_source.h"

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

// A data channel as the key exchange sees it: its kind, no sealing of its own, and whether an
// exchange was recorded on it.
class DataChannelKind final : public vqz_common::transport::Transport,
                              public vqz_common::transport::WebRtcFingerprintSource {
 public:
  explicit DataChannelKind(bool& exchanged) : exchanged_(exchanged) {}
  asio::awaitable<std::optional<std::string>> local_dtls_fingerprint() override {
    co_return std::nullopt;
  }
  void key_exchange_done() override { exchanged_ = true; }
  vqz_common::transport::TransportKind kind() const override {
    return vqz_common::transport::TransportKind::kWebRtc;
  }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t>) override {
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t>) override {
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    co_return std::optional<base::proto::Bytes>();
  }

 private:
  bool& exchanged_;
};

// DTLS protects a data channel: version 0 leaves it unsealed and records the exchange on it,
// version 1 is refused; the agreed key is wiped either way.
TEST(KeyInstallation, ADataChannelTakesVersionZeroUnsealedAndRefusesVersionOne) {
  vqz_common::transport::StreamThreads threads;
  KeyExchangeTranscript transcript{std::vector<std::uint8_t>(32, 1),
                                   std::vector<std::uint8_t>(32, 2), 1, 0};
  for (std::uint32_t version : {0u, 1u}) {
    SCOPED_TRACE(version);
    transcript.chosen_version = version;
    for (bool is_client : {true, false}) {
      bool exchanged = false;
      vqz_common::transport::FramedStream stream(std::make_unique<DataChannelKind>(exchanged));
      vqz_common::transport::Key key{};
      key.fill(9);
      auto installed = check_key_exchange_version(stream, key, is_client, transcript, threads);
      if (version == 0) {
        EXPECT_TRUE(installed);
      } else {
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), "key exchange version 1 does not apply to WebRTC");
      }
      EXPECT_EQ(stream.encryption(), nullptr);
      EXPECT_EQ(key, vqz_common::transport::Key{});
      EXPECT_EQ(exchanged, version == 0);
    }
  }
}

}  // namespace
}  // namespace libquorvane::common

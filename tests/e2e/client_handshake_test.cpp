// The controlling side's key exchange against the controlled side's own half (the server
// library's handshake) over TCP on 127.0.0.1 and over a WebRTC-kind stream: both ends agree the
// version, the keys match in both directions, and a peer whose identity the ID server did not
// sign never gets a key.

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/client/key_exchange_client.h"
#include "src/common/identity_record.h"
#include "src/server/peer_accept.h"
#include "src/server/peer_accept_test_support.h"
#include "tests/support/webrtc_kind_stream.h"

namespace {

namespace asio = boost::asio;
namespace se = vqz_common::transport;
namespace client = libquorvane::client;
namespace server = libquorvane::server;
using se::FramedStream;

constexpr const char* kFingerprint = "sha-256 12:34:56";

// A TCP stream seen as a WebRTC data channel; the controlled side reads its local DTLS
// fingerprint from it.
class WebRtcKind final : public test_support::WebRtcKindStream,
                         public server::WebRtcFingerprintSource {
 public:
  using WebRtcKindStream::WebRtcKindStream;
  asio::awaitable<std::optional<std::string>> local_dtls_fingerprint() override {
    co_return std::string(kFingerprint);
  }
};

struct IdServer {
  std::uint8_t pk[32], sk[64];
  IdServer() { crypto_sign_keypair(pk, sk); }
  std::string key() const {
    char text[64];
    sodium_bin2base64(text, sizeof text, pk, 32, sodium_base64_VARIANT_ORIGINAL);
    return text;
  }
  std::vector<std::uint8_t> vouch(const std::string& id,
                                  const std::vector<std::uint8_t>& device_pk) {
    const auto record = libquorvane::common::encode_identity_record({id, device_pk, "", 0});
    std::vector<std::uint8_t> out(record.size() + crypto_sign_BYTES);
    unsigned long long n = 0;
    crypto_sign(out.data(), &n, record.data(), record.size(), sk);
    out.resize(n);
    return out;
  }
};

struct Outcome {
  base::Result<client::SecuredPeer> client = base::make_error("not run");
  base::Result<void> server = base::make_error("not run");
  bool round_trip = false;
};

Outcome run_exchange(bool webrtc, bool vouched_for_this_device) {
  asio::io_context io;
  auto pair = server::testing::loopback_pair(io);
  FramedStream server_end = std::move(pair.server);
  FramedStream client_end = std::move(pair.client);
  if (webrtc) {
    server_end = FramedStream(std::make_unique<WebRtcKind>(std::move(server_end)));
    client_end = FramedStream(std::make_unique<WebRtcKind>(std::move(client_end)));
  }
  IdServer id_server;
  auto identity = server::testing::make_identity("123456789");
  const auto device_pk = identity.public_key;
  const auto stranger = server::testing::make_identity("123456789").public_key;
  const auto vouched = id_server.vouch("123456789", vouched_for_this_device ? device_pk : stranger);

  client::SecureHandshakeOptions options;
  options.dtls_fingerprint = [](FramedStream&) -> asio::awaitable<std::optional<std::string>> {
    co_return std::string(kFingerprint);
  };
  Outcome out;
  auto both = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto client_side = [&]() -> asio::awaitable<void> {
      out.client = co_await client::key_exchange_client(
          "123456789", vouched, id_server.key(), client_end,
          vqz_common::transport::test_stream_threads(), options);
    };
    auto server_side = [&]() -> asio::awaitable<void> {
      out.server = co_await server::key_exchange_server(
          server_end, identity, vqz_common::transport::test_stream_threads(), 2000);
    };
    co_await (client_side() && server_side());
    if (out.client && out.server) {
      vqz::Message ping;
      ping.mut_hash().challenge = "one way";
      vqz::Message pong;
      pong.mut_hash().challenge = "and back";
      out.round_trip = co_await server::testing::round_trip(client_end, server_end, ping) &&
                       co_await server::testing::round_trip(server_end, client_end, pong);
    }
  };
  se::testing::run(io, both());
  return out;
}

TEST(ClientHandshakeWithServer, BothHalvesAgreeTheVersionAndTheKeys) {
  ASSERT_GE(sodium_init(), 0);
  for (bool webrtc : {false, true}) {
    SCOPED_TRACE(webrtc ? "webrtc" : "tcp");
    auto out = run_exchange(webrtc, true);
    ASSERT_TRUE(out.client) << out.client.error().message();
    ASSERT_TRUE(out.server) << out.server.error().message();
    EXPECT_EQ(out.client->kx_version, webrtc ? 0u : 1u);
    EXPECT_TRUE(out.round_trip);
  }
}

TEST(ClientHandshakeWithServer, AnIdentityTheIdServerDidNotVouchForGetsNoKey) {
  ASSERT_GE(sodium_init(), 0);
  for (bool webrtc : {false, true}) {
    SCOPED_TRACE(webrtc ? "webrtc" : "tcp");
    auto out = run_exchange(webrtc, false);
    ASSERT_FALSE(out.client);
    EXPECT_EQ(out.client.error().message(),
              webrtc ? "WebRTC peer identity could not be verified (refusing unbound channel)"
                     : "Handshake failed: pk mismatch");
    // The server is refused too: the stream closed without an answer.
    EXPECT_FALSE(out.server);
  }
}

}  // namespace

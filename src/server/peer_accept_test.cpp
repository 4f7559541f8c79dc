#include "src/server/peer_accept.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/server/connection_entry.h"
#include "src/server/peer_accept_test_support.h"
#include "src/server/server.h"
#include "src/server/unauthenticated.h"

namespace libquorvane::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::PeerMode;
using testing::PeerOutcome;
using vqz_common::log::LogCapture;
using vqz_common::transport::TransportKind;
using vqz_common::transport::testing::run;

bool all_zero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

vqz::Message sample_message() {
  vqz::Message message;
  message.mut_login_request().username = "round trip";
  return message;
}

class KeyExchangeServer : public ::testing::Test {
 protected:
  struct Run {
    base::Result<void> handshake;
    PeerOutcome peer;
  };

  Run handshake(PeerMode mode, std::uint32_t version, std::size_t padding_to = 0,
                std::uint64_t timeout_ms = kHandshakeTimeoutMs) {
    auto identity = testing::make_identity("123456789");
    const std::vector<std::uint8_t> device_pk = identity.public_key;
    limit_handshake_frames(pair_.server);
    auto both = [&]() -> asio::awaitable<Run> {
      auto server_side = [&]() -> asio::awaitable<base::Result<void>> {
        auto result = co_await key_exchange_server(
            pair_.server, identity, vqz_common::transport::test_stream_threads(), timeout_ms);
        // A refused stream is dropped, which the peer sees as the end.
        if (!result) pair_.server.close();
        co_return result;
      };
      auto [result, peer] = co_await (
          server_side() && testing::run_peer(pair_.client, device_pk, mode, version, padding_to));
      co_return Run{std::move(result), std::move(peer)};
    };
    Run outcome = run(io_, both());
    // The copy of the long-term secret key is gone whatever the outcome.
    EXPECT_TRUE(all_zero(identity.secret_key));
    return outcome;
  }

  asio::io_context io_;
  testing::StreamPair pair_ = testing::loopback_pair(io_);
};

TEST_F(KeyExchangeServer, HonestPeerGetsTheModeOfTheChosenVersion) {
  for (std::uint32_t version : {0u, 1u}) {
    SCOPED_TRACE(version);
    pair_ = testing::loopback_pair(io_);
    Run outcome = handshake(PeerMode::kHonest, version);
    ASSERT_TRUE(outcome.handshake) << outcome.handshake.error().message();
    ASSERT_TRUE(outcome.peer.keyed);
    ASSERT_NE(pair_.server.encryption(), nullptr);
    EXPECT_EQ(pair_.server.encryption()->has_direction_keys(), version == 1);
    // Both ends hold matching keys in both directions.
    EXPECT_TRUE(run(io_, testing::round_trip(pair_.client, pair_.server, sample_message())));
    EXPECT_TRUE(run(io_, testing::round_trip(pair_.server, pair_.client, sample_message())));
  }
}

TEST_F(KeyExchangeServer, SignedIdentityNamesThisDeviceAndAFreshKey) {
  Run first = handshake(PeerMode::kHonest, 1);
  ASSERT_TRUE(first.peer.identity) << first.peer.identity.error().message();
  EXPECT_EQ(first.peer.identity->id, "123456789");
  EXPECT_EQ(first.peer.identity->pk.size(), 32u);
  EXPECT_EQ(first.peer.identity->dtls_fingerprint, "");
  EXPECT_EQ(first.peer.identity->kx_version, 1u);

  pair_ = testing::loopback_pair(io_);
  Run second = handshake(PeerMode::kHonest, 1);
  ASSERT_TRUE(second.peer.identity);
  EXPECT_NE(first.peer.identity->pk, second.peer.identity->pk);
}

TEST_F(KeyExchangeServer, WrongAnswersRefuseTheStream) {
  struct Case {
    PeerMode mode;
    std::uint32_t version;
    std::size_t padding_to;
    const char* error;
  };
  const Case cases[] = {
      {PeerMode::kHonest, 2, 0, "Handshake failed: key exchange version 2 not offered, 1 was"},
      {PeerMode::kLoginRequest, 0, 0, "Handshake failed: invalid message type"},
      {PeerMode::kEmptyKey, 0, 0, "Handshake failed: the peer sent no public key"},
      {PeerMode::kShortKey, 1, 0, "Handshake failed: invalid public sign key length from peer"},
      {PeerMode::kTamperedSeal, 1, 0, "Handshake failed: box decryption failure"},
      {PeerMode::kShortSeal, 1, 0, "Handshake failed: box decryption failure"},
      {PeerMode::kSealedShortKey, 1, 0, "Handshake failed: invalid secret key length from peer"},
      {PeerMode::kGarbage, 0, 0, "Handshake failed: invalid message format"},
      {PeerMode::kClose, 0, 0, "Failed to receive public key"},
      // One byte above the frame limit: the frame codec refuses it before it is buffered.
      {PeerMode::kHonest, 1, HANDSHAKE_MAX_FRAME + 1, "Too big packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    pair_ = testing::loopback_pair(io_);
    LogCapture::get().take();
    Run outcome = handshake(c.mode, c.version, c.padding_to);
    ASSERT_FALSE(outcome.handshake);
    EXPECT_NE(outcome.handshake.error().message().find(c.error), std::string::npos)
        << outcome.handshake.error().message();
    // Never a session in the clear, never a half-installed key.
    EXPECT_EQ(pair_.server.encryption(), nullptr);
    const auto logged = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(logged, "Handshake failed: invalid message type"),
              c.mode == PeerMode::kLoginRequest ? 1u : 0u);
  }
}

TEST_F(KeyExchangeServer, FrameOfTheLimitIsAccepted) {
  Run outcome = handshake(PeerMode::kHonest, 1, HANDSHAKE_MAX_FRAME);
  ASSERT_TRUE(outcome.handshake) << outcome.handshake.error().message();
  EXPECT_TRUE(outcome.peer.keyed);
}

TEST_F(KeyExchangeServer, SilentPeerTimesOut) {
  Run outcome = handshake(PeerMode::kSilent, 0, 0, 200);
  ASSERT_FALSE(outcome.handshake);
  EXPECT_EQ(outcome.handshake.error().kind(), base::ErrorKind::kTimeout);
}

TEST_F(KeyExchangeServer, WithoutASigningKeyPairNothingIsSent) {
  for (auto [secret, pub] : {std::pair<std::size_t, std::size_t>{0, 0}, {63, 32}, {64, 31}}) {
    SCOPED_TRACE(secret);
    pair_ = testing::loopback_pair(io_);
    HandshakeIdentity identity{"123456789", std::vector<std::uint8_t>(secret, 9),
                               std::vector<std::uint8_t>(pub, 9)};
    auto result = run(io_, key_exchange_server(pair_.server, identity,
                                               vqz_common::transport::test_stream_threads()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Handshake failed: this device has no valid signing key pair");
    EXPECT_TRUE(all_zero(identity.secret_key));
    pair_.server.close();
    auto first = run(io_, pair_.client.recv_timeout(2000));
    EXPECT_FALSE(first && *first) << "something was sent";
  }
}

// A WebRTC data channel as far as the exchange sees it: frames over a TCP stream, no sealing of
// its own, and a local DTLS fingerprint.
class FakeWebRtc final : public vqz_common::transport::Transport, public WebRtcFingerprintSource {
 public:
  FakeWebRtc(FramedStream inner, std::optional<std::string> fingerprint)
      : inner_(std::move(inner)), fingerprint_(std::move(fingerprint)) {}
  TransportKind kind() const override { return TransportKind::kWebRtc; }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override {
    return inner_.send_bytes(bytes);
  }
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override {
    return inner_.send_bytes(bytes);
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    return inner_.next();
  }
  asio::awaitable<std::optional<std::string>> local_dtls_fingerprint() override {
    co_return fingerprint_;
  }
  void close() override { inner_.close(); }

 private:
  FramedStream inner_;
  std::optional<std::string> fingerprint_;
};

TEST_F(KeyExchangeServer, WebRtcBindsTheFingerprintAndOffersOnlyVersionZero) {
  struct Case {
    std::optional<std::string> fingerprint;
    std::uint32_t version;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {std::nullopt, 0, "WebRTC local DTLS fingerprint unavailable"},
      {"", 0, "WebRTC local DTLS fingerprint unavailable"},
      {"sha-256 AB:CD", 1, "Handshake failed: key exchange version 1 not offered, 0 was"},
      {"sha-256 AB:CD", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "success");
    pair_ = testing::loopback_pair(io_);
    pair_.server =
        FramedStream(std::make_unique<FakeWebRtc>(std::move(pair_.server), c.fingerprint));
    Run outcome = handshake(PeerMode::kHonest, c.version);
    if (c.error) {
      ASSERT_FALSE(outcome.handshake);
      EXPECT_EQ(outcome.handshake.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome.handshake) << outcome.handshake.error().message();
    ASSERT_TRUE(outcome.peer.identity);
    EXPECT_EQ(outcome.peer.identity->dtls_fingerprint, *c.fingerprint);
    EXPECT_EQ(outcome.peer.identity->kx_version, 0u);
  }
}

TEST(IdentityRecord, RoundTripsAndRefusesTruncation) {
  const IdentityRecord full{"id", std::vector<std::uint8_t>(32, 3), "fp", 1};
  const std::vector<std::uint8_t> bytes = encode_identity_record(full);
  EXPECT_EQ(decode_identity_record(bytes), full);
  // Defaults are not written at all.
  EXPECT_TRUE(encode_identity_record(IdentityRecord{}).empty());
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    auto partial = decode_identity_record(std::span(bytes).first(cut));
    if (partial) {
      EXPECT_NE(*partial, full) << cut;
    }
  }
}

TEST(NormalizePeerAddress, MappedAndCompatibleBecomeIpv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8::1", "2001:db8::1"},
      {"::ffff:0:10.1.2.3", "::ffff:0:a01:203"},  // sixth group not 0 or ffff
      {"1::ffff:10.1.2.3", "1::ffff:a01:203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const asio::ip::tcp::endpoint in(asio::ip::make_address(c.in), 4242);
    const auto out = normalize_peer_address(in);
    EXPECT_EQ(out.address().to_string(), c.out);
    EXPECT_EQ(out.port(), 4242);
  }
}

// The whole road through accept_peer_connection, with the device's stored identity.
class AcceptTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    server_ = std::make_shared<Server>();
    server_->stream_threads = &vqz_common::transport::test_stream_threads();
  }

  asio::awaitable<base::Result<void>> accept(bool secure,
                                             std::optional<asio::ip::tcp::endpoint> peer = {}) {
    return accept_peer_connection(std::nullopt, std::nullopt, std::move(pair_.server),
                                  peer.value_or(pair_.client_addr), server_, secure);
  }

  std::vector<std::uint8_t> device_pk() { return vqz_common::config::get_key_pair().public_key; }

  asio::io_context io_;
  testing::StreamPair pair_ = testing::loopback_pair(io_);
  std::shared_ptr<Server> server_;
};

TEST_F(AcceptTest, ConnectionRunsOnTheKeyedStreamEvenWhenNotAskedToSecure) {
  struct Seen {
    bool called = false, keyed = false, guard_held = false, round_trip = false;
    std::int32_t conn_id = 0;
    asio::ip::tcp::endpoint peer;
    std::size_t table_size = 0;
  } seen;
  server_->connection_entry = [&](ConnectionStart start) -> asio::awaitable<void> {
    seen.called = true;
    seen.keyed = start.stream.encryption() != nullptr;
    seen.guard_held = start.guard.held();
    seen.conn_id = start.conn_id;
    seen.peer = start.peer_addr;
    seen.table_size = server_->unauthenticated->size();
    seen.round_trip = co_await testing::round_trip(pair_.client, start.stream, sample_message());
  };
  const auto pk = device_pk();
  const asio::ip::tcp::endpoint mapped(
      asio::ip::make_address("::ffff:" + pair_.client_addr.address().to_string()), 5555);
  auto both = [&]() -> asio::awaitable<std::tuple<base::Result<void>, PeerOutcome>> {
    co_return co_await (accept(false, mapped) &&
                        testing::run_peer(pair_.client, pk, PeerMode::kHonest, 1));
  };
  auto [result, peer] = run(io_, both());
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(peer.identity) << peer.identity.error().message();
  EXPECT_EQ(peer.identity->id, vqz_common::config::get_id());
  EXPECT_TRUE(seen.called);
  EXPECT_TRUE(seen.keyed);
  EXPECT_TRUE(seen.guard_held);
  EXPECT_EQ(seen.table_size, 1u);
  EXPECT_TRUE(seen.round_trip);
  EXPECT_EQ(seen.conn_id, server_->id_count);
  EXPECT_EQ(seen.peer, asio::ip::tcp::endpoint(pair_.client_addr.address(), 5555));
  EXPECT_EQ(server_->unauthenticated->size(), 0u);
}

// A server built without the process's stream threads has nothing to key a stream on: it
// refuses the stream before the exchange, runs no connection and keeps no admission.
TEST_F(AcceptTest, AServerWithoutStreamThreadsRefusesTheStream) {
  server_->stream_threads = nullptr;
  bool called = false;
  server_->connection_entry = [&](ConnectionStart) -> asio::awaitable<void> {
    called = true;
    co_return;
  };
  auto result = run(io_, accept(true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kNoStreamThreadsError);
  EXPECT_FALSE(called);
  EXPECT_EQ(server_->unauthenticated->size(), 0u);
}

TEST_F(AcceptTest, DefaultConnectionAnswersWithASealedLoginError) {
  const auto pk = device_pk();
  auto both = [&]() -> asio::awaitable<std::tuple<base::Result<void>, bool>> {
    auto peer_side = [&]() -> asio::awaitable<bool> {
      auto peer = co_await testing::run_peer(pair_.client, pk, PeerMode::kHonest, 1);
      if (!peer.keyed) co_return false;
      auto sent = co_await pair_.client.send(base::proto::message_write_to_bytes(sample_message()));
      auto frame = co_await pair_.client.recv_timeout(5000);
      if (!sent || !frame || !*frame) co_return false;
      auto reply = base::proto::parse_message_from_bytes(**frame);
      co_return reply && reply->has_login_response() &&
          reply->login_response().error() == kConnectionMissingError;
    };
    co_return co_await (accept(true) && peer_side());
  };
  auto [result, answered] = run(io_, both());
  EXPECT_TRUE(result);
  EXPECT_TRUE(answered);
}

TEST_F(AcceptTest, WebSocketMessagesBeforeLoginAreHeldToTheHandshakeLimit) {
  // On the wire, sealed: 131072 bytes arrive; one byte more fails the receive from the frame's
  // header, not after buffering it (the layer's own limit is 16 MiB).
  pair_ = testing::websocket_pair(io_);
  ASSERT_TRUE(pair_.server && pair_.client);
  base::Result<std::size_t> at_limit = base::make_error("not received");
  base::Result<std::size_t> over_limit = base::make_error("not received");
  auto size_of = [](const base::Result<std::optional<base::proto::Bytes>>& r) {
    if (!r) return base::Result<std::size_t>(std::unexpected(r.error()));
    if (!*r) return base::Result<std::size_t>(base::make_error("no message"));
    return base::Result<std::size_t>((*r)->size());
  };
  server_->connection_entry = [&](ConnectionStart start) -> asio::awaitable<void> {
    at_limit = size_of(co_await start.stream.recv_timeout(5000));
    over_limit = size_of(co_await start.stream.recv_timeout(5000));
  };
  const auto pk = device_pk();
  const std::size_t plain = HANDSHAKE_MAX_FRAME - vqz_common::transport::kSealOverhead;
  auto peer_side = [&]() -> asio::awaitable<bool> {
    auto peer = co_await testing::run_peer(pair_.client, pk, PeerMode::kHonest, 1);
    if (!peer.keyed) co_return false;
    const std::vector<std::uint8_t> fits(plain, 0x61), too_big(plain + 1, 0x62);
    auto first = co_await pair_.client.send(std::span<const std::uint8_t>(fits));
    // The receiving end may close before all of this is written.
    (void)co_await pair_.client.send(std::span<const std::uint8_t>(too_big));
    co_return first.has_value();
  };
  auto both = [&]() -> asio::awaitable<std::tuple<base::Result<void>, bool>> {
    co_return co_await (accept(true) && peer_side());
  };
  auto [result, sent] = run(io_, both());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(*at_limit, plain);
  ASSERT_FALSE(over_limit) << *over_limit;
  EXPECT_NE(over_limit.error().message().find("exceeded the locally configured limit"),
            std::string::npos)
      << over_limit.error().message();
}

TEST_F(AcceptTest, RefusedAtTheSourceCapWithoutSendingAndStillUsesAnId) {
  auto& table = *server_->unauthenticated;
  std::vector<UnauthenticatedGuard> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(*table.admit(1000 + i, pair_.client_addr.address(), io_.get_executor()));
  }
  // The IPv4-mapped form of the same address counts against the same source.
  const asio::ip::tcp::endpoint mapped(
      asio::ip::make_address("::ffff:" + pair_.client_addr.address().to_string()), 1);
  const std::int32_t before = server_->id_count;
  auto result = run(io_, accept(true, mapped));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "too many unauthenticated connections from " + pair_.client_addr.address().to_string());
  EXPECT_EQ(server_->id_count, before + 1);
  EXPECT_EQ(table.size(), 16u);
  auto first = run(io_, pair_.client.recv_timeout(2000));
  EXPECT_FALSE(first && *first) << "the refused stream was sent something";
}

TEST_F(AcceptTest, EvictedWhileInTheHandshakeAndErrorsReleaseTheEntry) {
  auto& table = *server_->unauthenticated;
  std::vector<UnauthenticatedGuard> held;
  base::Result<void> first_guard_refusal = {};
  auto scenario = [&]() -> asio::awaitable<base::Result<void>> {
    auto crowd = [&]() -> asio::awaitable<void> {
      // Let the silent peer's handshake start, then fill the table and knock once more.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
      for (int i = 0; table.size() < MAX_UNAUTHENTICATED_CONNECTIONS; ++i) {
        held.push_back(*table.admit(2000 + i, asio::ip::make_address_v4(0x0A000000u + i),
                                    co_await asio::this_coro::executor));
      }
      auto refused =
          table.admit(3000, asio::ip::make_address("10.9.9.9"), co_await asio::this_coro::executor);
      first_guard_refusal = refused ? base::Result<void>{} : std::unexpected(refused.error());
    };
    co_return co_await (accept(true) && crowd());
  };
  auto result = run(io_, scenario());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kEvictedError);
  EXPECT_FALSE(first_guard_refusal);
  EXPECT_EQ(table.size(), MAX_UNAUTHENTICATED_CONNECTIONS - 1);
  held.clear();
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(AcceptTest, HandshakeErrorLeavesKeyConfirmedAndTheTableAlone) {
  vqz_common::config::set_key_confirmed(true);
  const auto pk = device_pk();
  for (PeerMode mode : {PeerMode::kEmptyKey, PeerMode::kLoginRequest}) {
    pair_ = testing::loopback_pair(io_);
    auto both = [&]() -> asio::awaitable<std::tuple<base::Result<void>, PeerOutcome>> {
      co_return co_await (accept(true) && testing::run_peer(pair_.client, pk, mode, 0));
    };
    auto [result, peer] = run(io_, both());
    EXPECT_FALSE(result);
    EXPECT_TRUE(vqz_common::config::get_key_confirmed());
    EXPECT_EQ(server_->unauthenticated->size(), 0u);
  }
}

}  // namespace
}  // namespace libquorvane::server

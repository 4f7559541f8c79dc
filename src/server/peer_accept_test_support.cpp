#include "src/server/peer_accept_test_support.h"

#include <sodium.h>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/transport/websocket_stream.h"
#include "src/common/key_exchange.h"

namespace libquorvane::server::testing {
namespace {

namespace se = vqz_common::transport;

constexpr std::uint64_t kPeerTimeoutMs = 5000;

std::vector<std::uint8_t> encode(const vqz::Message& message) {
  auto bytes = base::proto::message_write_to_bytes(message);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
}

vqz::Message public_key_message(std::vector<std::uint8_t> asymmetric,
                                std::vector<std::uint8_t> sealed, std::uint32_t version) {
  vqz::Message message;
  auto& key = message.mut_public_key();
  key.asymmetric_value = base::proto::Bytes(std::span<const std::uint8_t>(asymmetric));
  key.symmetric_value = base::proto::Bytes(std::span<const std::uint8_t>(sealed));
  key.kx_version = version;
  return message;
}

// Seals `plain` for `their_pk` with a fresh box key pair.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> seal_for(
    std::span<const std::uint8_t> their_pk, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> our_pk(crypto_box_PUBLICKEYBYTES);
  std::uint8_t our_sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(our_pk.data(), our_sk);
  std::vector<std::uint8_t> sealed(plain.size() + crypto_box_MACBYTES);
  const std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  if (crypto_box_easy(sealed.data(), plain.data(), plain.size(), nonce, their_pk.data(), our_sk) !=
      0) {
    sealed.clear();
  }
  sodium_memzero(our_sk, sizeof our_sk);
  return {our_pk, sealed};
}

// An unknown length-delimited field (number 2000) that brings `frame` to exactly `size` bytes.
void pad_to(std::vector<std::uint8_t>& frame, std::size_t size) {
  // tag 2000<<3|2 = 16002: two varint bytes; the length takes three bytes for the sizes used.
  constexpr std::size_t kOverhead = 2 + 3;
  if (size < frame.size() + kOverhead) return;
  const std::size_t length = size - frame.size() - kOverhead;
  frame.push_back(0x82);
  frame.push_back(0x7D);
  frame.push_back(static_cast<std::uint8_t>(length | 0x80));
  frame.push_back(static_cast<std::uint8_t>((length >> 7) | 0x80));
  frame.push_back(static_cast<std::uint8_t>(length >> 14));
  frame.resize(size, 0x61);
}

}  // namespace

HandshakeIdentity make_identity(std::string id) {
  HandshakeIdentity identity{std::move(id), std::vector<std::uint8_t>(crypto_sign_SECRETKEYBYTES),
                             std::vector<std::uint8_t>(crypto_sign_PUBLICKEYBYTES)};
  if (sodium_init() < 0) return identity;
  crypto_sign_keypair(identity.public_key.data(), identity.secret_key.data());
  return identity;
}

StreamPair loopback_pair(asio::io_context& io) {
  auto [client, server] = se::testing::tcp_pair(io);
  const auto client_addr = server.remote_endpoint();
  const auto server_local = server.local_endpoint();
  const auto client_local = client.local_endpoint();
  return {se::make_tcp_framed_stream(se::AnyStream(std::move(server)), server_local),
          se::make_tcp_framed_stream(se::AnyStream(std::move(client)), client_local), client_addr};
}

StreamPair websocket_pair(asio::io_context& io) {
  auto [client, server] = se::testing::tcp_pair(io);
  const auto client_addr = server.remote_endpoint();
  const auto server_local = server.local_endpoint();
  se::WsConnected server_side{
      std::make_unique<se::WsConnection>(se::WsLayer(se::AnyStream(std::move(server)))),
      server_local, /*accepted=*/true};
  se::WsConnected client_side{
      std::make_unique<se::WsConnection>(se::WsLayer(se::AnyStream(std::move(client)))),
      client_addr};
  boost::system::error_code accepted, upgraded;
  server_side.connection->async_accept([&](boost::system::error_code ec) { accepted = ec; });
  client_side.connection->async_handshake("127.0.0.1", "/",
                                          [&](boost::system::error_code ec) { upgraded = ec; });
  io.run();
  io.restart();
  if (accepted || upgraded) return {};
  return {
      FramedStream(std::make_unique<se::WebSocketStream>(std::move(server_side), kPeerTimeoutMs)),
      FramedStream(std::make_unique<se::WebSocketStream>(std::move(client_side), kPeerTimeoutMs)),
      client_addr};
}

base::Result<IdentityRecord> open_signed_identity(std::span<const std::uint8_t> signed_id,
                                                  std::span<const std::uint8_t> device_public_key) {
  if (signed_id.size() < crypto_sign_BYTES || device_public_key.size() != 32) {
    return base::make_error("Signature mismatch");
  }
  std::vector<std::uint8_t> opened(signed_id.size() - crypto_sign_BYTES);
  unsigned long long opened_length = 0;
  if (crypto_sign_open(opened.data(), &opened_length, signed_id.data(), signed_id.size(),
                       device_public_key.data()) != 0) {
    return base::make_error("Signature mismatch");
  }
  opened.resize(static_cast<std::size_t>(opened_length));
  return decode_identity_record(opened);
}

base::Result<HonestAnswer> honest_answer(const IdentityRecord& record, std::uint32_t kx_version) {
  if (record.pk.size() != 32) return base::make_error("Wrong their public length");
  auto crypto =
      common::key_exchange_crypto(std::span<const std::uint8_t, 32>(record.pk.data(), 32));
  if (!crypto) return std::unexpected(crypto.error());
  HonestAnswer answer;
  answer.frame = encode(public_key_message(crypto->our_public_key, crypto->sealed_key, kx_version));
  answer.session_key = crypto->session_key;
  answer.our_pk = crypto->our_public_key;
  return answer;
}

asio::awaitable<PeerOutcome> run_peer(FramedStream& client,
                                      std::span<const std::uint8_t> device_public_key,
                                      PeerMode mode, std::uint32_t kx_version,
                                      std::size_t padding_to) {
  PeerOutcome outcome;
  auto frame =
      co_await se::timeout_future<std::optional<base::proto::Bytes>>(kPeerTimeoutMs, client.next());
  if (!frame || !*frame) {
    outcome.identity = base::make_error("no SignedId arrived");
    co_return outcome;
  }
  auto message = base::proto::parse_message_from_bytes(**frame);
  if (!message || !message->has_signed_id()) {
    outcome.identity = base::make_error("the first message is no SignedId");
    co_return outcome;
  }
  outcome.identity = open_signed_identity(message->signed_id().id, device_public_key);
  if (!outcome.identity) co_return outcome;
  const IdentityRecord& record = *outcome.identity;

  std::vector<std::uint8_t> reply;
  std::optional<HonestAnswer> honest;
  const std::vector<std::uint8_t> key32(32, 7);
  switch (mode) {
    case PeerMode::kHonest: {
      auto answer = honest_answer(record, kx_version);
      if (!answer) co_return outcome;
      reply = answer->frame;
      honest = std::move(*answer);
      break;
    }
    case PeerMode::kLoginRequest: {
      vqz::Message login;
      login.mut_login_request().username = "device";
      reply = encode(login);
      break;
    }
    case PeerMode::kEmptyKey:
      reply = encode(public_key_message({}, {}, 0));
      break;
    case PeerMode::kShortKey:
      reply = encode(public_key_message(std::vector<std::uint8_t>(31, 1),
                                        std::vector<std::uint8_t>(48, 2), kx_version));
      break;
    case PeerMode::kTamperedSeal: {
      auto [pk, sealed] = seal_for(record.pk, key32);
      sealed[5] ^= 1;
      reply = encode(public_key_message(pk, sealed, kx_version));
      break;
    }
    case PeerMode::kShortSeal: {
      auto [pk, sealed] = seal_for(record.pk, key32);
      sealed.resize(15);
      reply = encode(public_key_message(pk, sealed, kx_version));
      break;
    }
    case PeerMode::kSealedShortKey: {
      auto [pk, sealed] = seal_for(record.pk, std::span(key32).first(31));
      reply = encode(public_key_message(pk, sealed, kx_version));
      break;
    }
    case PeerMode::kGarbage:
      reply = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
      break;
    case PeerMode::kClose:
      client.close();
      co_return outcome;
    case PeerMode::kSilent:
      co_return outcome;
  }
  if (padding_to) pad_to(reply, padding_to);
  auto sent = co_await client.send_bytes(reply);
  if (!sent || !honest) co_return outcome;
  common::KeyExchangeTranscript transcript{honest->our_pk, record.pk, record.kx_version,
                                           kx_version};
  outcome.keyed = common::check_key_exchange_version(client, honest->session_key, true, transcript,
                                                     vqz_common::transport::test_stream_threads())
                      .has_value();
  co_return outcome;
}

asio::awaitable<bool> round_trip(FramedStream& from, FramedStream& to,
                                 const vqz::Message& message) {
  auto sent = co_await from.send(base::proto::message_write_to_bytes(message));
  if (!sent) co_return false;
  auto frame =
      co_await se::timeout_future<std::optional<base::proto::Bytes>>(kPeerTimeoutMs, to.next());
  if (!frame || !*frame) co_return false;
  auto received = base::proto::parse_message_from_bytes(**frame);
  co_return received&&* received == message;
}

}  // namespace libquorvane::server::testing

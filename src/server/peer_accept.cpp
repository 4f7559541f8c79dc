/*
 * Takes a freshly connected peer stream through admission and a signed key exchange, then hands it
 * to the connection code. The peer address is normalised first, so admission and the later
 * connection see the same form of it. Frame sizes are limited before the first read, and the
 * exchange races against an eviction signal that can end it early. Only a stream whose session key
 * was installed goes on, together with its admission guard. Secret keys are wiped as soon as they
 * have been used, and on early exits too.
 */
#include "src/server/peer_accept.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "libs/base/proto/message_codec.h"
#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/websocket_stream.h"
#include "src/common/key_exchange.h"
#include "src/server/connection_entry.h"
#include "src/server/server.h"
#include "src/server/unauthenticated.h"

namespace libquorvane::server {
namespace {

namespace se = vqz_common::transport;
using vqz_common::transport::TransportKind;

constexpr const char* kTarget = "libquorvane::server";

// Zeroes its bytes however the scope is left.
template <std::size_t N>
struct WipedBytes {
  std::array<std::uint8_t, N> bytes{};
  WipedBytes() = default;
  // Not copyable, so the secret stays in this one buffer.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { se::wipe(bytes); }
};

// Holds a reference, so the vector must be declared outside and outlive this object.
struct WipeOnExit {
  std::vector<std::uint8_t>& bytes;
  ~WipeOnExit() { se::wipe(bytes); }
};

base::Error handshake_error(std::string text) { return base::Error(std::move(text)); }

}  // namespace

asio::ip::tcp::endpoint normalize_peer_address(const asio::ip::tcp::endpoint& peer_addr) {
  const auto address = peer_addr.address();
  // Loopback has to leave here: ::1 also starts with twelve zero bytes and would otherwise turn
  // into 0.0.0.1.
  if (!address.is_v6() || address.is_loopback()) return peer_addr;
  const auto bytes = address.to_v6().to_bytes();
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return peer_addr;
  }
  const bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  const bool compatible = bytes[10] == 0 && bytes[11] == 0;
  if (!mapped && !compatible) return peer_addr;
  const asio::ip::address_v4 v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  return asio::ip::tcp::endpoint(v4, peer_addr.port());
}

// Gives nullopt both for other transports and for a WebRTC transport that cannot supply a
// fingerprint; key_exchange_server tells the two apart by the stream's kind.
asio::awaitable<std::optional<std::string>> stream_webrtc_fingerprint(FramedStream& stream) {
  if (!stream || stream.kind() != TransportKind::kWebRtc) co_return std::nullopt;
  auto* source = dynamic_cast<WebRtcFingerprintSource*>(&stream.transport());
  if (!source) co_return std::nullopt;
  co_return co_await source->local_dtls_fingerprint();
}

// Must run before the first read from the peer. A stream of another kind passes through unchanged,
// and key_exchange_server checks its frame after reading it.
void limit_handshake_frames(FramedStream& stream) {
  if (auto* tcp = stream.get_if<se::TcpFramedStream>()) {
    tcp->connection().codec().set_max_payload_length(HANDSHAKE_MAX_FRAME);
  }
  // The WebSocket layer refuses a frame larger than its largest message from the frame's header,
  // so one setting bounds both before anything of a frame is buffered.
  if (auto* ws = stream.get_if<se::WebSocketStream>()) {
    ws->set_max_message_size(HANDSHAKE_MAX_FRAME);
  }
}

// Sends our signed identity with a one-time public key, waits for the peer's answer, opens the
// session key sealed in it and installs that key on the stream. The identity is good for one call,
// as its secret key is wiped on every return. timeout_ms applies to the send and to the receive
// separately, so the two together may take twice as long.
asio::awaitable<base::Result<void>> key_exchange_server(FramedStream& stream,
                                                        HandshakeIdentity& identity,
                                                        se::StreamThreads& threads,
                                                        std::uint64_t timeout_ms) {
  WipeOnExit wipe_long_term{identity.secret_key};
  // Without a signing key pair the peer could not tell us from anyone else: no session then,
  // rather than one in the clear.
  if (identity.secret_key.size() != crypto_sign_SECRETKEYBYTES ||
      identity.public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    co_return std::unexpected(
        handshake_error("Handshake failed: this device has no valid signing key pair"));
  }
  if (!base::sodium_ready()) co_return std::unexpected(handshake_error("key derivation failed"));

  std::vector<std::uint8_t> our_pk(crypto_box_PUBLICKEYBYTES);
  WipedBytes<crypto_box_SECRETKEYBYTES> our_sk;
  crypto_box_keypair(our_pk.data(), our_sk.bytes.data());

  const bool webrtc = stream.kind() == TransportKind::kWebRtc;
  std::optional<std::string> fingerprint = co_await stream_webrtc_fingerprint(stream);
  // Going on would sign an empty fingerprint, which is what the record of a non-WebRTC stream
  // holds.
  if (webrtc && (!fingerprint || fingerprint->empty())) {
    co_return std::unexpected(handshake_error("WebRTC local DTLS fingerprint unavailable"));
  }
  const std::uint32_t offered = webrtc ? 0 : 1;

  {
    // One signature covers the id, the one-time key, the fingerprint and the offered version, so
    // changing any of them on the way breaks verification.
    IdentityRecord record{identity.id, our_pk, webrtc ? *fingerprint : std::string(), offered};
    const std::vector<std::uint8_t> signed_bytes = encode_identity_record(record);
    // crypto_sign puts the signature in front of the message, so the buffer needs room for both.
    std::vector<std::uint8_t> signed_id(crypto_sign_BYTES + signed_bytes.size());
    unsigned long long signed_length = 0;
    crypto_sign(signed_id.data(), &signed_length, signed_bytes.data(), signed_bytes.size(),
                identity.secret_key.data());
    // Last use of the signing key: it is cleared before the waits on the network rather than when
    // the coroutine ends.
    se::wipe(identity.secret_key);
    signed_id.resize(static_cast<std::size_t>(signed_length));
    vqz::Message message;
    message.mut_signed_id().id = base::proto::Bytes(std::span<const std::uint8_t>(signed_id));
    auto sent = co_await se::timeout_future<void>(
        timeout_ms, stream.send(base::proto::message_write_to_bytes(message)));
    if (!sent) co_return std::unexpected(sent.error());
  }

  auto received =
      co_await se::timeout_future<std::optional<base::proto::Bytes>>(timeout_ms, stream.next());
  // The outer result carries a timeout or an error; the optional inside it is empty when no frame
  // came.
  if (!received) co_return std::unexpected(received.error());
  if (!*received) co_return std::unexpected(handshake_error("Failed to receive public key"));
  const base::proto::Bytes& frame = **received;
  // Transports whose frame size cannot be bounded before reading are held to it here.
  if (frame.size() > HANDSHAKE_MAX_FRAME) {
    co_return std::unexpected(handshake_error(fmt::format(
        "Handshake failed: frame of {} bytes exceeds {}", frame.size(), HANDSHAKE_MAX_FRAME)));
  }
  auto message = base::proto::parse_message_from_bytes(frame);
  if (!message) {
    co_return std::unexpected(handshake_error("Handshake failed: invalid message format"));
  }
  if (!message->has_public_key()) {
    LOG_ERROR(kTarget, "Handshake failed: invalid message type");
    co_return std::unexpected(handshake_error("Handshake failed: invalid message type"));
  }
  const vqz::PublicKey& answer = message->public_key();
  if (answer.asymmetric_value.empty()) {
    // The peer could not verify our signed identity and falls back to no encryption; we do not,
    // and an unauthenticated peer changes nothing we store.
    co_return std::unexpected(handshake_error(
        "Handshake failed: the peer sent no public key (it could not verify this device)"));
  }
  if (answer.asymmetric_value.size() != crypto_box_PUBLICKEYBYTES) {
    co_return std::unexpected(
        handshake_error("Handshake failed: invalid public sign key length from peer"));
  }
  // The length check above has to come first, because this span reads exactly 32 bytes whatever
  // the size of the value.
  const std::span<const std::uint8_t, 32> their_pk(answer.asymmetric_value.data(), 32);
  auto session_key = se::open_key_box(std::span<const std::uint8_t>(answer.symmetric_value),
                                      their_pk, our_sk.bytes);
  se::wipe(our_sk.bytes);
  if (!session_key) co_return std::unexpected(session_key.error());
  // A WebRTC stream offers 0, so an answer of 1 is refused here; on other streams both 0 and 1 go
  // on to the version check. The opened session key is wiped by hand, as no scope guard covers it.
  if (answer.kx_version > offered) {
    se::wipe(*session_key);
    co_return std::unexpected(
        handshake_error(fmt::format("Handshake failed: key exchange version {} not offered, {} was",
                                    answer.kx_version, offered)));
  }
  // The peer's one-time key comes first and ours second, followed by the offered and the answered
  // version.
  common::KeyExchangeTranscript transcript{
      std::vector<std::uint8_t>(their_pk.begin(), their_pk.end()), our_pk, offered,
      answer.kx_version};
  auto installed =
      common::check_key_exchange_version(stream, *session_key, false, transcript, threads);
  if (!installed) co_return std::unexpected(installed.error());
  co_return base::Result<void>{};
}

// Completes only after the connection has ended, not when the handshake is done. An error means
// that the peer was not admitted, was evicted or failed the exchange.
asio::awaitable<base::Result<void>> accept_peer_connection(
    std::optional<vqz::ControlPermissions> control_permissions,
    std::optional<vqz::ControlledContext> controlled_context, FramedStream stream,
    asio::ip::tcp::endpoint peer_addr, std::shared_ptr<Server> server, bool secure) {
  using namespace asio::experimental::awaitable_operators;
  if (!server) co_return base::make_error("the server is not running");
  if (!stream) co_return base::make_error("no stream to accept");
  if (!server->stream_threads) co_return base::make_error(kNoStreamThreadsError);
  const asio::ip::tcp::endpoint peer = normalize_peer_address(peer_addr);
  const std::int32_t conn_id = next_connection_id(*server);

  // Held here until the connection has ended: the guard points into it.
  const std::shared_ptr<UnauthenticatedConnections> table = server->unauthenticated;
  // Copied because it is called after this coroutine has let go of the server.
  const ConnectionEntry entry = server->connection_entry;
  auto guard = table->admit(conn_id, peer.address(), co_await asio::this_coro::executor);
  if (!guard) co_return std::unexpected(guard.error());
  // Every stream runs the exchange, whatever the ID server said about it.
  LOG_DEBUG(kTarget, "Accepting connection {} from {} (secure requested: {})", conn_id,
            peer.address().to_string(), secure);
  limit_handshake_frames(stream);

  auto key_pair = vqz_common::config::get_key_pair();
  HandshakeIdentity identity{vqz_common::config::get_id(), std::move(key_pair.secret_key),
                             std::move(key_pair.public_key)};
  const std::shared_ptr<EvictionSignal> signal = guard->signal();
  // Whichever side finishes first cancels the other: index 0 is the exchange, index 1 the
  // eviction. A failed exchange returns its error as a value instead of throwing, so it ends the
  // race as well and is examined below.
  auto outcome =
      co_await (key_exchange_server(stream, identity, *server->stream_threads) || signal->wait());
  se::wipe(identity.secret_key);
  if (outcome.index() == 1) co_return base::make_error(kEvictedError);
  if (auto& handshake = std::get<0>(outcome); !handshake) {
    co_return std::unexpected(handshake.error());
  }

  // The guard moves along with the stream, so the admission passes to the connection instead of
  // ending with the handshake.
  ConnectionStart start{std::move(control_permissions),
                        std::move(controlled_context),
                        std::move(stream),
                        peer,
                        server,
                        std::move(*guard),
                        conn_id};
  // Drops this coroutine's own reference, so that the wait below does not by itself keep the
  // server alive for as long as the connection lasts.
  server.reset();
  if (entry)
    co_await entry(std::move(start));
  else
    co_await run_missing_connection(std::move(start));
  co_return base::Result<void>{};
}

}  // namespace libquorvane::server

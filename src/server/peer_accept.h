#pragma once

// The one way in for every incoming stream (direct TCP, KCP, WebSocket, WebRTC, relayed TCP):
// admission against the unauthenticated-connection caps, the frame limit until login, the
// signed key exchange with the controlling side, then the connection on the same task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/webrtc_fingerprint_source.h"
#include "proto/rendezvous.pb.h"
#include "src/common/identity_record.h"

namespace libquorvane::server {

struct Server;

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// The largest frame an unauthenticated peer may send; the connection lifts it after login.
inline constexpr std::size_t HANDSHAKE_MAX_FRAME = 131072;
// Each send and receive of the handshake.
inline constexpr std::uint64_t kHandshakeTimeoutMs = 18000;

inline constexpr const char* kEvictedError =
    "evicted to make room for a newer unauthenticated connection";
inline constexpr const char* kNoStreamThreadsError = "the server has no stream threads";

// Admits `stream` (refusing it when its source already holds 16 unauthenticated connections or
// 64 are open in all), runs the signed key exchange when `secure` is set and this device has a
// usable signing key pair, then runs the connection and returns when it ends. Every error path
// releases the admission and drops the stream; the error is the caller's to log. The keyed
// stream works on the server's stream threads; a server without them accepts nothing.
//
// A peer that does not complete the exchange never gets a session in the clear: a secure
// stream whose peer answers with anything but a well-formed key is refused.
asio::awaitable<base::Result<void>> accept_peer_connection(
    std::optional<vqz::ControlPermissions> control_permissions,
    std::optional<vqz::ControlledContext> controlled_context, FramedStream stream,
    asio::ip::tcp::endpoint peer_addr, std::shared_ptr<Server> server, bool secure);

// The record this device signs for the peer (its ID, the ephemeral box key of this exchange, on
// WebRTC the local DTLS fingerprint, the highest key-exchange version offered).
using common::decode_identity_record;
using common::encode_identity_record;
using common::IdentityRecord;

// Who this device is in the exchange: its ID and its long-term Ed25519 key pair.
struct HandshakeIdentity {
  std::string id;
  std::vector<std::uint8_t> secret_key;  // 64 bytes
  std::vector<std::uint8_t> public_key;  // 32 bytes
};

// The server side of the signed key exchange on `stream`: sends the signed identity, takes the
// peer's sealed session key and installs it by the chosen version. Succeeds only with a key on
// the stream (a WebRTC stream records the exchange instead). `identity`'s secret key is wiped.
// The keyed stream works on `threads`, which outlive it.
asio::awaitable<base::Result<void>> key_exchange_server(
    FramedStream& stream, HandshakeIdentity& identity,
    vqz_common::transport::StreamThreads& threads, std::uint64_t timeout_ms = kHandshakeTimeoutMs);

// Bounds the frames `stream` accepts to HANDSHAKE_MAX_FRAME where its transport lets the limit
// be set (the frame codec of TCP and KCP streams, the largest message and frame of a WebSocket
// stream) until the login lifts it; the handshake checks the rest itself.
void limit_handshake_frames(FramedStream& stream);

// IPv4-mapped and IPv4-compatible IPv6 addresses (but not ::1) as the IPv4 address they carry;
// the port is kept. Every other address is returned unchanged.
asio::ip::tcp::endpoint normalize_peer_address(const asio::ip::tcp::endpoint& peer_addr);

// The text of the local DTLS fingerprint of a WebRTC stream; nothing for other streams and on
// any failure.
asio::awaitable<std::optional<std::string>> stream_webrtc_fingerprint(FramedStream& stream);

// Implemented by a WebRTC transport so that the key exchange can bind its DTLS certificate to
// the signed identity.
using vqz_common::transport::WebRtcFingerprintSource;

}  // namespace libquorvane::server

#pragma once

// The controlling side of the signed key exchange with the peer, run on every stream to the peer
// (direct TCP, relayed, KCP, WebSocket, WebRTC data channel) before anything else is sent. The ID
// server vouches for the peer's long-term signing key; the peer signs its ID and its box key with
// that key; we seal a fresh session key for it and switch the stream to encryption. Any failed
// check ends the attempt: no session ever runs in the clear, and the stream is closed.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/webrtc_fingerprint_source.h"

namespace libquorvane::client {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// Each receive and the send of the handshake.
inline constexpr std::uint64_t kSecureHandshakeTimeoutMs = 18000;

// The prefix of every check that fails; the reason follows it.
inline constexpr std::string_view kHandshakeFailed = "Handshake failed: ";
inline constexpr std::string_view kNoSignedIdentity = "no signed identity from rendezvous server";
inline constexpr std::string_view kInvalidServerKey = "invalid public key from rendezvous server";
inline constexpr std::string_view kInvalidFormat = "invalid message format";
inline constexpr std::string_view kInvalidType = "invalid message type";
inline constexpr std::string_view kPkMismatch = "pk mismatch";
inline constexpr std::string_view kSignFailure = "sign failure";
inline constexpr std::string_view kResetByPeer = "Reset by the peer";

// What a secured stream was agreed with.
struct SecuredPeer {
  std::vector<std::uint8_t> peer_public_key;  // the peer's long-term key, vouched by the server
  std::uint32_t kx_version = 0;               // the key-exchange version sent to the peer
};

// Implemented by a WebRTC stream's transport: the DTLS certificate fingerprint of the peer's end
// of the data channel, the one the peer signs into its identity; nothing when unknown.
using PeerDtlsFingerprintSource = vqz_common::transport::PeerDtlsFingerprintSource;

struct SecureHandshakeOptions {
  std::uint64_t timeout_ms = kSecureHandshakeTimeoutMs;
  // The peer's DTLS certificate fingerprint of a WebRTC stream. Unset: the stream's transport
  // tells it when it is a PeerDtlsFingerprintSource, else none is available.
  std::function<asio::awaitable<std::optional<std::string>>(FramedStream&)> dtls_fingerprint;
  // The ID server's key that vouches for the peer when `server_key` is empty; empty: the
  // build's (a view, as the options are often a coroutine's default argument).
  std::string_view builtin_server_key;
};

// Runs the exchange on `stream`. `signed_identity`: the peer's identity signed by the ID server
// (combined Ed25519 form), as the server's answer carried it; `server_key`: the ID server's
// public key in standard Base64, the built-in key when empty. On success the stream is sealed
// (a WebRTC stream records the exchange and keeps its own channel encryption). On any error the
// stream is closed and nothing has gone to the peer in the clear. The sealed stream works on
// `threads`, which outlive it.
asio::awaitable<base::Result<SecuredPeer>> key_exchange_client(
    std::string_view peer_id, std::span<const std::uint8_t> signed_identity,
    std::string_view server_key, FramedStream& stream,
    vqz_common::transport::StreamThreads& threads, SecureHandshakeOptions options = {});

}  // namespace libquorvane::client

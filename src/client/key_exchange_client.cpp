/*
 * Verifies a chain of two signatures and then sends a single message. The server's key checks the
 * identity handed in by the caller, which yields the peer's long-term key; that key checks the
 * peer's first frame, which yields its box key. Only then does a sealed session key go out, and
 * the stream is switched after that send. Refusals pass through helpers that close the stream, so
 * a new early return has to use one of them too. WebRTC gets its own error texts from the first
 * frame on, the fingerprint check and version 0.
 */
#include "src/client/key_exchange_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "proto/message.pb.h"
#include "src/client/peer_limits.h"
#include "src/common/identity_record.h"
#include "src/common/key_exchange.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client";

using vqz_common::transport::TransportKind;

// Ends the attempt: the stream is closed so that nothing more reaches the peer.
std::unexpected<base::Error> refuse(FramedStream& stream, base::Error error) {
  stream.close();
  return std::unexpected(std::move(error));
}
std::unexpected<base::Error> refuse(FramedStream& stream, std::string text) {
  stream.close();
  return base::make_error(std::move(text));
}

// A check that would have let the session go on unencrypted.
std::unexpected<base::Error> handshake_failed(FramedStream& stream, std::string_view reason) {
  // One text serves both the log and the caller, so a failure can be matched between them.
  std::string text = fmt::format("{}{}", kHandshakeFailed, reason);
  LOG_ERROR(kTarget, "{}", text);
  return refuse(stream, std::move(text));
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The views and the stream reference are used across suspensions, so what they refer to has to
// stay alive until the coroutine has finished.
asio::awaitable<base::Result<SecuredPeer>> key_exchange_client(
    std::string_view peer_id, std::span<const std::uint8_t> signed_identity,
    std::string_view server_key, FramedStream& stream,
    vqz_common::transport::StreamThreads& threads, SecureHandshakeOptions options) {
  const bool webrtc = stream.kind() == TransportKind::kWebRtc;
  // The peer is not known yet: its frames are held to the bound before the login from the first
  // one on, before anything of it is buffered.
  limit_frames_before_login(stream);

  if (signed_identity.empty()) co_return handshake_failed(stream, kNoSignedIdentity);

  // The ID server vouches for the peer's long-term key.
  const std::string key_text = !server_key.empty() ? std::string(server_key)
                               : !options.builtin_server_key.empty()
                                   ? std::string(options.builtin_server_key)
                                   : common::builtin_rendezvous_server_key();
  const auto key = common::decode_base64(key_text);
  // Stays empty unless the key decodes to 32 bytes, the signature holds and the signed ID is the
  // one asked for, so one emptiness test covers these failures. The size test comes first because
  // the fixed-size span would read past a 31-byte key.
  std::vector<std::uint8_t> vouched;
  if (key && key->size() == 32) {
    auto identity = common::verify_signed_identity(
        signed_identity, std::span<const std::uint8_t, 32>(key->data(), 32));
    if (identity && identity->id == peer_id) vouched = std::move(identity->pk);
  }
  if (vouched.empty()) co_return handshake_failed(stream, kInvalidServerKey);

  // The peer proves that it holds that key.
  auto frame = co_await vqz_common::runtime::timeout_future<std::optional<base::proto::Bytes>>(
      options.timeout_ms, stream.next());
  // Two layers: an error is a timeout or a stream failure, while a value holding no frame means
  // that the peer closed.
  if (!frame) {
    if (frame.error().message() == vqz_common::transport::kTooBigPacket) {
      co_return refuse(stream, base::Error(frame_error_before_login(frame.error()),
                                           base::ErrorKind::kInvalidData));
    }
    co_return refuse(stream, frame.error());
  }
  if (!*frame) co_return refuse(stream, std::string(kResetByPeer));
  auto message = base::proto::parse_message_from_bytes(**frame);
  if (!message) {
    if (webrtc) {
      co_return refuse(stream, "WebRTC handshake received a malformed message");
    }
    co_return handshake_failed(stream, kInvalidFormat);
  }
  if (!message->has_signed_id()) {
    if (webrtc) {
      co_return refuse(stream, "WebRTC handshake received an unexpected message type");
    }
    co_return handshake_failed(stream, kInvalidType);
  }
  const auto& signed_id = message->signed_id().id;
  auto peer = common::verify_signed_identity(
      std::span<const std::uint8_t>(signed_id.data(), signed_id.size()),
      std::span<const std::uint8_t, 32>(vouched.data(), 32));
  // A signature made by another key ends here as a pk mismatch; a good signature over another ID
  // ends below as a sign failure.
  if (!peer) {
    if (webrtc) {
      co_return refuse(stream,
                       "WebRTC peer identity could not be verified (refusing unbound channel)");
    }
    co_return handshake_failed(stream, kPkMismatch);
  }
  if (peer->id != peer_id) {
    if (webrtc) {
      co_return refuse(stream, "WebRTC handshake id mismatch (possible MITM)");
    }
    co_return handshake_failed(stream, kSignFailure);
  }
  if (webrtc) {
    std::optional<std::string> fingerprint;
    // A callback in the options wins over the transport. With neither, the fingerprint stays unset
    // and the attempt is refused.
    if (options.dtls_fingerprint) {
      fingerprint = co_await options.dtls_fingerprint(stream);
    } else if (auto* source = dynamic_cast<PeerDtlsFingerprintSource*>(&stream.transport())) {
      fingerprint = co_await source->peer_dtls_fingerprint();
    }
    if (!fingerprint) {
      co_return refuse(stream, "WebRTC DTLS fingerprint unavailable");
    }
    const auto ours = bytes_of(*fingerprint);
    const auto signed_fp = bytes_of(peer->dtls_fingerprint);
    // The emptiness test is needed because two empty fingerprints would compare equal. The
    // comparison is byte for byte, so a trailing space is a mismatch.
    if (signed_fp.empty() || !std::ranges::equal(ours, signed_fp)) {
      co_return refuse(stream,
                       "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)");
    }
  }

  // A fresh session key sealed to the peer's box key.
  auto crypto = common::key_exchange_crypto(std::span<const std::uint8_t, 32>(peer->pk.data(), 32));
  if (!crypto) co_return refuse(stream, crypto.error());
  // An offer of 0 gives 0 and an offer of 1 or 3 gives 1; over WebRTC the result is 0 whatever was
  // offered.
  const std::uint32_t version = !webrtc && peer->kx_version != 0 ? 1 : 0;
  vqz::Message answer;
  auto& public_key = answer.mut_public_key();
  public_key.asymmetric_value =
      base::proto::Bytes(std::span<const std::uint8_t>(crypto->our_public_key));
  public_key.symmetric_value =
      base::proto::Bytes(std::span<const std::uint8_t>(crypto->sealed_key));
  public_key.kx_version = version;
  // Has to go out before the switch below, since the peer needs this message to open the session
  // key.
  auto sent = co_await vqz_common::runtime::timeout_future<void>(
      options.timeout_ms, stream.send(base::proto::message_write_to_bytes(answer)));
  if (!sent) co_return refuse(stream, sent.error());

  // Holds the offered version beside the chosen one. The order of the values matters, as they are
  // filled by position.
  const common::KeyExchangeTranscript transcript{crypto->our_public_key, peer->pk, peer->kx_version,
                                                 version};
  // Wipes the session key whatever the outcome; the record's destructor wipes it again.
  if (auto installed = common::check_key_exchange_version(stream, crypto->session_key, true,
                                                          transcript, threads);
      !installed) {
    co_return refuse(stream, installed.error());
  }
  LOG_INFO(kTarget, "Connection to {} secured (key exchange version {})", peer_id, version);
  // Returns the long-term key that the server signed, not the box key from the peer's own frame.
  co_return SecuredPeer{std::move(vouched), version};
}

}  // namespace libquorvane::client

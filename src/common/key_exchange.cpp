#include "src/common/key_exchange.h"

#include <fmt/format.h>
#include <sodium.h>

#include <utility>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/transport/webrtc_fingerprint_source.h"

namespace libquorvane::common {

namespace se = vqz_common::transport;
using vqz_common::transport::FramedStream;
using vqz_common::transport::TransportKind;

base::Result<void> check_key_exchange_version(FramedStream& stream, se::Key& session_key,
                                              bool is_client,
                                              const KeyExchangeTranscript& transcript,
                                              se::StreamThreads& threads) {
  const bool webrtc = stream.kind() == TransportKind::kWebRtc;
  switch (transcript.chosen_version) {
    case 0:
      // A data channel brings its own encryption; the agreed key only tells that the exchange
      // took place, which the channel records.
      if (!webrtc) {
        stream.set_encryption(se::SessionEncryption::shared_key(session_key), threads);
      } else if (auto* channel = stream.get_if<vqz_common::transport::WebRtcFingerprintSource>()) {
        channel->key_exchange_done();
      }
      se::wipe(session_key);
      return {};
    case 1: {
      if (webrtc) {
        se::wipe(session_key);
        return base::make_error("key exchange version 1 does not apply to WebRTC");
      }
      se::KeyTranscript derivation;
      derivation.first_public_key = transcript.client_pk;
      derivation.second_public_key = transcript.server_pk;
      derivation.announced_version = transcript.offered_version;
      derivation.version = transcript.chosen_version;
      auto encryption = se::derive_direction_keys(session_key, is_client, derivation);
      se::wipe(session_key);
      if (!encryption) return std::unexpected(encryption.error());
      stream.set_encryption(std::move(*encryption), threads);
      return {};
    }
    default:
      se::wipe(session_key);
      return base::make_error(
          fmt::format("unsupported key exchange version {}", transcript.chosen_version));
  }
}

base::Result<KeyExchangeCrypto> key_exchange_crypto(
    std::span<const std::uint8_t, 32> their_public_key) {
  if (!base::sodium_ready()) return base::make_error("key derivation failed");
  KeyExchangeCrypto out;
  out.our_public_key.resize(crypto_box_PUBLICKEYBYTES);
  std::uint8_t our_secret[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(out.our_public_key.data(), our_secret);
  randombytes_buf(out.session_key.data(), out.session_key.size());
  out.sealed_key.resize(out.session_key.size() + crypto_box_MACBYTES);
  std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  const int rc =
      crypto_box_easy(out.sealed_key.data(), out.session_key.data(), out.session_key.size(), nonce,
                      their_public_key.data(), our_secret);
  sodium_memzero(our_secret, sizeof our_secret);
  if (rc != 0) return base::make_error("Handshake failed: box encryption failure");
  return out;
}

}  // namespace libquorvane::common

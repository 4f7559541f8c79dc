#pragma once

// What both halves of a key exchange share, the peer session's (key_exchange_client on the
// controlling side, key_exchange_server on the controlled one) and the ID server link's: the
// sealed session key one side makes for the other, and its installation on the stream by the
// version the two agreed.

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/session_encryption.h"

namespace libquorvane::common {

// What the key exchange hands to the key installation: the public box keys of the side that
// made the session key (client) and of the side that offered the versions (server).
struct KeyExchangeTranscript {
  std::vector<std::uint8_t> client_pk;
  std::vector<std::uint8_t> server_pk;
  std::uint32_t offered_version = 0;
  std::uint32_t chosen_version = 0;
};

// Installs the agreed key on the stream by the chosen version: 0 one key for both directions,
// 1 two keys derived from the transcript (never on WebRTC). `session_key` is wiped in every case.
// The keyed stream seals and opens beside its I/O on `threads`, which outlive it.
base::Result<void> check_key_exchange_version(vqz_common::transport::FramedStream& stream,
                                              vqz_common::transport::Key& session_key,
                                              bool is_client,
                                              const KeyExchangeTranscript& transcript,
                                              vqz_common::transport::StreamThreads& threads);

struct KeyExchangeCrypto {
  std::vector<std::uint8_t> our_public_key;  // 32 bytes
  std::vector<std::uint8_t> sealed_key;      // 48 bytes
  vqz_common::transport::Key session_key{};
  ~KeyExchangeCrypto() { vqz_common::transport::wipe(session_key); }
};

// A fresh box key pair and session key; the session key sealed for `their_public_key` with a
// nonce of zeros. Our secret key is wiped before this returns.
base::Result<KeyExchangeCrypto> key_exchange_crypto(
    std::span<const std::uint8_t, 32> their_public_key);

}  // namespace libquorvane::common

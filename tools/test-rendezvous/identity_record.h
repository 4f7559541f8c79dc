#pragma once

// The signed identity records of a connection to a peer: the ID server vouches for a host's
// long-term signing key by signing (ID, key); the host signs (ID, ephemeral box key, highest
// key-exchange version) with that key. One record form, protobuf wire format:
//   1 id (text), 2 pk (bytes), 3 dtls_fingerprint (text), 4 kx_version (varint).
// Signed messages are in libsodium's combined form (64-byte signature, then the signed bytes).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace test_rendezvous {

struct IdentityRecord {
  std::string id;
  std::vector<std::uint8_t> pk;
  std::string dtls_fingerprint;
  std::uint32_t kx_version = 0;
};

// Fields at their default are left out.
std::vector<std::uint8_t> encode_identity(const IdentityRecord& record);
// Unknown fields are skipped; a truncated or malformed record is an error.
base::Result<IdentityRecord> decode_identity(std::span<const std::uint8_t> bytes);

// `secret_key`: a 64-byte Ed25519 secret key.
std::vector<std::uint8_t> sign_combined(std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> secret_key);

// Checks the signature with `key`, decodes the record and requires a 32-byte pk. Errors
// "Signature mismatch", "Wrong their public length", or the decoding error.
base::Result<IdentityRecord> verify_signed_identity(std::span<const std::uint8_t> signed_identity,
                                                    std::span<const std::uint8_t, 32> key);

}  // namespace test_rendezvous

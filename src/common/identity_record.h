#pragma once

// The identity record a device signs for the peer in the key exchange (and an ID server signs
// for a host it vouches for): the ID, an Ed25519 or box key, on WebRTC the DTLS fingerprint, and
// the highest key-exchange version offered. Protobuf wire form, fields 1-4, each written only
// when not empty or zero.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::common {

struct IdentityRecord {
  std::string id;
  std::vector<std::uint8_t> pk;
  std::string dtls_fingerprint;
  std::uint32_t kx_version = 0;
  bool operator==(const IdentityRecord&) const = default;
};
std::vector<std::uint8_t> encode_identity_record(const IdentityRecord& record);
// Unknown fields are skipped; a truncated or malformed record is an error.
base::Result<IdentityRecord> decode_identity_record(std::span<const std::uint8_t> bytes);

// Opens a signed record (libsodium's combined form: 64-byte signature, then the record) with
// `key`, decodes it and requires a 32-byte pk. Errors "Signature mismatch", "Wrong their public
// length", or the decoding error.
base::Result<IdentityRecord> verify_signed_identity(std::span<const std::uint8_t> signed_identity,
                                                    std::span<const std::uint8_t, 32> key);

}  // namespace libquorvane::common

#pragma once

// The signed identity records of a connection to a peer: the ID server vouches for a host's
// long-term signing key by signing (ID, key); the host signs (ID, ephemeral box key, highest
// key-exchange version) with that key, in the program's own record form. Signed messages are in
// libsodium's combined form (64-byte signature, then the signed bytes).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/common/identity_record.h"

namespace test_rendezvous {

// The program's own record form and codec.
using libquorvane::common::decode_identity_record;
using libquorvane::common::encode_identity_record;
using libquorvane::common::IdentityRecord;

// `secret_key`: a 64-byte Ed25519 secret key.
std::vector<std::uint8_t> sign_combined(std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> secret_key);

// Checks the signature with `key`, decodes the record and requires a 32-byte pk.
using libquorvane::common::verify_signed_identity;

}  // namespace test_rendezvous

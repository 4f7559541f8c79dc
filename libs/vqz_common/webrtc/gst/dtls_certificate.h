#pragma once

// The DTLS identity of one peer connection and the check of the other side's: a fresh
// ECDSA P-256 certificate per connection (webrtcbin would share one across the process), and
// fingerprints in the form SDP carries them ("sha-256" and colon-separated hex).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::webrtc {

struct DtlsCertificate {
  // The certificate and its private key, one PEM text, as the DTLS element takes them. Never
  // logged.
  std::string pem;
  std::vector<std::uint8_t> der;
  // "sha-256" fingerprint of `der`, upper-case hex with colons.
  std::string fingerprint;
};

base::Result<DtlsCertificate> generate_dtls_certificate();

// The DER of the first certificate in `pem`.
base::Result<std::vector<std::uint8_t>> certificate_der_from_pem(std::string_view pem);

// `der` hashed by `hash_name` ("sha-1", "sha-224", "sha-256", "sha-384", "sha-512", in any
// case), upper-case hex with colons.
base::Result<std::string> certificate_fingerprint(std::span<const std::uint8_t> der,
                                                  std::string_view hash_name);

// Hex digits compare in any case; nothing else is folded.
bool fingerprints_equal(std::string_view a, std::string_view b);

}  // namespace vqz_common::webrtc

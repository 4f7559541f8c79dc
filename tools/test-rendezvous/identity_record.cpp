#include "tools/test-rendezvous/identity_record.h"

#include <sodium.h>

namespace test_rendezvous {

std::vector<std::uint8_t> sign_combined(std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> secret_key) {
  std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return {};
  unsigned long long length = 0;
  crypto_sign(out.data(), &length, message.data(), message.size(), secret_key.data());
  out.resize(length);
  return out;
}

base::Result<IdentityRecord> verify_signed_identity(std::span<const std::uint8_t> signed_identity,
                                                    std::span<const std::uint8_t, 32> key) {
  if (signed_identity.size() < crypto_sign_BYTES) return base::make_error("Signature mismatch");
  std::vector<std::uint8_t> content(signed_identity.size());
  unsigned long long length = 0;
  if (crypto_sign_open(content.data(), &length, signed_identity.data(), signed_identity.size(),
                       key.data()) != 0) {
    return base::make_error("Signature mismatch");
  }
  content.resize(length);
  auto record = decode_identity_record(content);
  if (!record) return std::unexpected(record.error());
  if (record->pk.size() != 32) return base::make_error("Wrong their public length");
  return record;
}

}  // namespace test_rendezvous

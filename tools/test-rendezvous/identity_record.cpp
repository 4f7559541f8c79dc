/*
 * Signs messages into libsodium's combined form; an empty result means the key had the wrong
 * length.
 */
#include "tools/test-rendezvous/identity_record.h"

#include <sodium.h>

namespace test_rendezvous {

std::vector<std::uint8_t> sign_combined(std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> secret_key) {
  std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
  // crypto_sign takes no key length, so a shorter key would be read past its end.
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return {};
  unsigned long long length = 0;
  crypto_sign(out.data(), &length, message.data(), message.size(), secret_key.data());
  out.resize(length);
  return out;
}

}  // namespace test_rendezvous

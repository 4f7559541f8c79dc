#include "src/internal_relay/update_signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include "libs/vqz_common/config/password_security.h"

namespace libquorvane::internal_relay {

#ifndef PELVANTOR_UPDATE_HOST
#define PELVANTOR_UPDATE_HOST ""
#endif
#ifndef PELVANTOR_UPDATE_PUBLIC_KEY
#define PELVANTOR_UPDATE_PUBLIC_KEY ""
#endif

const std::string_view kUpdateHost = PELVANTOR_UPDATE_HOST;
const std::string_view kUpdatePublicKey = PELVANTOR_UPDATE_PUBLIC_KEY;

namespace {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::optional<UpdateKey> parse_update_key(std::string_view base64) {
  base64 = trim_blanks(base64);
  if (base64.empty()) return std::nullopt;
  auto bytes = vqz_common::config::base64_decode(base64);
  if (!bytes || bytes->size() != UpdateKey{}.size()) return std::nullopt;
  UpdateKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

base::Result<void> verify_update_signature(std::string_view document,
                                           std::string_view signature_text, const UpdateKey& key) {
  if (signature_text.size() > kMaxSignatureText) {
    return base::make_error("the update signature is too long");
  }
  auto signature = vqz_common::config::base64_decode(trim_blanks(signature_text));
  if (!signature) return base::make_error("the update signature is not Base64");
  if (signature->size() != crypto_sign_BYTES) {
    return base::make_error(fmt::format("the update signature has {} bytes, not {}",
                                        signature->size(), crypto_sign_BYTES));
  }
  if (sodium_init() < 0) return base::make_error("libsodium could not be initialised");
  if (crypto_sign_verify_detached(signature->data(),
                                  reinterpret_cast<const unsigned char*>(document.data()),
                                  document.size(), key.data()) != 0) {
    return base::make_error("the update signature does not match the version document");
  }
  return {};
}

}  // namespace libquorvane::internal_relay

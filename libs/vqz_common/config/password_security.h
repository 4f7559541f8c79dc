#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqz_common::config {

using ByteVector = std::vector<uint8_t>;

// Standard Base64 with padding; decoding accepts nothing else.
std::string base64_encode(const uint8_t* data, size_t size);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
inline std::string base64_encode(const ByteVector& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}
std::optional<ByteVector> base64_decode(std::string_view text);

// Seals (0x01 + 24-byte nonce + secret box) or opens bytes with the machine key (the machine
// identifier, the public key as fall-back). Opening also accepts the older zero-nonce box.
std::optional<ByteVector> symmetric_crypt(const ByteVector& data, bool encrypt);

// The stored form: "" for "", the text unchanged when it already looks encrypted or sealing
// fails. A text longer than `max_len` characters is stored whole in encrypted form and an
// error is logged (it is never silently stored as "").
std::string encrypt_text_or_keep(std::string_view text, size_t max_len);

struct Decrypted {
  std::string text;
  bool decrypted = false;
  bool should_store = false;
};
Decrypted decrypt_text_or_keep(std::string_view text);
Decrypted decrypt_v01_text_or_keep(std::string_view text);

// At least 3 bytes, "00" and a Base64 rest of at least 16 bytes.
bool looks_encrypted(std::string_view text);

// The stored text when it opens to exactly `plain`, else a fresh encryption.
std::string reuse_or_encrypt(std::string_view plain, std::string_view stored, size_t max_len);

// The names other code uses.
inline std::string encrypt_str_or_original(std::string_view text, size_t max_len) {
  return encrypt_text_or_keep(text, max_len);
}
Decrypted decrypt_str_or_original(std::string_view text, std::string_view version);
inline std::string encrypt_str_keep_stored(std::string_view plain, std::string_view stored,
                                           size_t max_len) {
  return reuse_or_encrypt(plain, stored, max_len);
}

// Byte forms for secrets kept as bytes: "00" + Base64 of the sealed bytes when the input is not
// empty, not already sealed, within `max_len` bytes and `version` is "00"; else unchanged.
ByteVector encrypt_vec_or_original(const ByteVector& data, std::string_view version,
                                   size_t max_len);
struct DecryptedBytes {
  ByteVector data;
  bool decrypted = false;
  bool should_store = false;
};
DecryptedBytes decrypt_vec_or_original(const ByteVector& data, std::string_view version);

// The 32-byte digest of a "01" hashed password storage, when it opens.
std::optional<ByteVector> hashed_password_digest(std::string_view storage);
inline std::optional<ByteVector> decode_permanent_password_hash(std::string_view storage) {
  return hashed_password_digest(storage);
}

// Text from bytes, invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const uint8_t* data, size_t size);
// Unicode scalar values in UTF-8 text.
size_t char_count(std::string_view text);

// Overwrites a buffer so the compiler cannot drop the store.
void wipe(ByteVector& bytes);
void wipe(std::string& text);

}  // namespace vqz_common::config

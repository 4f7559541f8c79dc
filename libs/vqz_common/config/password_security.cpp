#include "libs/vqz_common/config/password_security.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "libs/base/sodium_ready.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::password_security";
constexpr size_t kKeyLen = crypto_secretbox_KEYBYTES;      // 32
constexpr size_t kNonceLen = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t kMacLen = crypto_secretbox_MACBYTES;      // 16
constexpr uint8_t kSealedVersion = 0x01;

void ensure_sodium() { (void)base::sodium_ready(); }

// First 32 bytes of the material, zero-padded.
std::array<uint8_t, kKeyLen> derive_key(const ByteVector& material) {
  std::array<uint8_t, kKeyLen> key{};
  std::copy_n(material.begin(), std::min(material.size(), kKeyLen), key.begin());
  return key;
}

std::optional<ByteVector> open_with(const ByteVector& data,
                                    const std::array<uint8_t, kKeyLen>& key) {
  if (data.size() >= 1 + kNonceLen + kMacLen && data[0] == kSealedVersion) {
    ByteVector plain(data.size() - 1 - kNonceLen - kMacLen);
    if (crypto_secretbox_open_easy(plain.data(), data.data() + 1 + kNonceLen,
                                   data.size() - 1 - kNonceLen, data.data() + 1, key.data()) == 0)
      return plain;
  }
  if (data.size() >= kMacLen) {
    std::array<uint8_t, kNonceLen> zero_nonce{};
    ByteVector plain(data.size() - kMacLen);
    if (crypto_secretbox_open_easy(plain.data(), data.data(), data.size(), zero_nonce.data(),
                                   key.data()) == 0)
      return plain;
  }
  return std::nullopt;
}

}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<ByteVector> base64_decode(std::string_view text) {
  ensure_sodium();
  ByteVector out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string lossy_utf8(const uint8_t* s, size_t size) {
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(s), size));
}

size_t char_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::optional<ByteVector> symmetric_crypt(const ByteVector& data, bool encrypt) {
  ensure_sodium();
  ByteVector material = get_uuid();
  auto key = derive_key(material);
  if (encrypt) {
    ByteVector out(1 + kNonceLen + kMacLen + data.size());
    out[0] = kSealedVersion;
    randombytes_buf(out.data() + 1, kNonceLen);
    crypto_secretbox_easy(out.data() + 1 + kNonceLen, data.data(), data.size(), out.data() + 1,
                          key.data());
    sodium_memzero(key.data(), key.size());
    return out;
  }
  auto plain = open_with(data, key);
  sodium_memzero(key.data(), key.size());
  if (plain) return plain;
  // Texts sealed while the machine had no identifier were keyed by the public key.
  auto pair = config::cached_or_stored_key_pair();
  if (!pair || pair->public_key == material) return std::nullopt;
  auto pk_key = derive_key(pair->public_key);
  plain = open_with(data, pk_key);
  sodium_memzero(pk_key.data(), pk_key.size());
  wipe(pair->secret_key);
  return plain;
}

bool looks_encrypted(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("00")) return false;
  auto raw = base64_decode(text.substr(2));
  return raw && raw->size() >= 16;
}

std::string encrypt_text_or_keep(std::string_view text, size_t max_len) {
  if (looks_encrypted(text)) {
    LOG_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (text.empty()) return {};
  if (char_count(text) > max_len) {
    // Storing "" here would silently drop the secret; it is sealed whole instead.
    LOG_WARN(kTarget, "Secret of {} characters exceeds the usual limit of {}; stored whole",
             char_count(text), max_len);
  }
  ByteVector plain(text.begin(), text.end());
  auto sealed = symmetric_crypt(plain, true);
  wipe(plain);
  if (!sealed) return std::string(text);
  return "00" + base64_encode(*sealed);
}

Decrypted decrypt_text_or_keep(std::string_view text) {
  if (text.size() >= 3 && text.starts_with("00")) {
    if (auto raw = base64_decode(text.substr(2))) {
      if (auto plain = symmetric_crypt(*raw, false)) {
        Decrypted d{lossy_utf8(plain->data(), plain->size()), true, false};
        wipe(*plain);
        return d;
      }
    }
  }
  bool store = !text.empty() && !looks_encrypted(text);
  return {std::string(text), false, store};
}

Decrypted decrypt_v01_text_or_keep(std::string_view text) {
  if (text.size() >= 3 && text.starts_with("01")) {
    if (auto raw = base64_decode(text.substr(2))) {
      if (auto plain = symmetric_crypt(*raw, false)) {
        Decrypted d{lossy_utf8(plain->data(), plain->size()), true, false};
        wipe(*plain);
        return d;
      }
    }
  }
  return {std::string(text), false, true};
}

Decrypted decrypt_str_or_original(std::string_view text, std::string_view version) {
  if (version == "01") return decrypt_v01_text_or_keep(text);
  return decrypt_text_or_keep(text);
}

std::string reuse_or_encrypt(std::string_view plain, std::string_view stored, size_t max_len) {
  auto d = decrypt_text_or_keep(stored);
  bool same = d.decrypted && d.text == plain;
  wipe(d.text);
  if (same) return std::string(stored);
  return encrypt_text_or_keep(plain, max_len);
}

ByteVector encrypt_vec_or_original(const ByteVector& data, std::string_view version,
                                   size_t max_len) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.size() >= 2 && text.starts_with("00")) {
    auto raw = base64_decode(text.substr(2));
    if (raw && raw->size() > 15) {
      LOG_ERROR(kTarget, "Duplicate encryption!");
      return data;
    }
  }
  if (data.empty() || data.size() > max_len || version != "00") return data;
  auto sealed = symmetric_crypt(data, true);
  if (!sealed) return data;
  std::string out = "00" + base64_encode(*sealed);
  return ByteVector(out.begin(), out.end());
}

DecryptedBytes decrypt_vec_or_original(const ByteVector& data, std::string_view version) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.size() >= 2 && text.starts_with("00")) {
    if (auto raw = base64_decode(text.substr(2))) {
      if (auto plain = symmetric_crypt(*raw, false))
        return {std::move(*plain), true, version != "00"};
    }
  }
  // A value that looks sealed but does not open (another machine's key, damage) is kept as it
  // is: sealing it again would only log a duplicate encryption.
  return {data, false, !data.empty() && version == "00" && !looks_encrypted(text)};
}

std::optional<ByteVector> hashed_password_digest(std::string_view storage) {
  if (storage.size() < 2 || !storage.starts_with("01")) return std::nullopt;
  auto d = decrypt_v01_text_or_keep(storage);
  if (!d.decrypted) return std::nullopt;
  std::optional<ByteVector> out;
  if (d.text.size() >= 2 && d.text.starts_with("00")) {
    auto raw = base64_decode(std::string_view(d.text).substr(2));
    if (raw && raw->size() == 32) out = std::move(raw);
  }
  wipe(d.text);
  return out;
}

void wipe(ByteVector& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace vqz_common::config

#include "tools/test-rendezvous/identity_record.h"

#include <sodium.h>

namespace test_rendezvous {
namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t field, const std::uint8_t* data,
               std::size_t size) {
  if (size == 0) return;
  put_varint(out, (field << 3) | 2);
  put_varint(out, size);
  out.insert(out.end(), data, data + size);
}

bool get_varint(std::span<const std::uint8_t>& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> encode_identity(const IdentityRecord& record) {
  std::vector<std::uint8_t> out;
  put_bytes(out, 1, reinterpret_cast<const std::uint8_t*>(record.id.data()), record.id.size());
  put_bytes(out, 2, record.pk.data(), record.pk.size());
  put_bytes(out, 3, reinterpret_cast<const std::uint8_t*>(record.dtls_fingerprint.data()),
            record.dtls_fingerprint.size());
  if (record.kx_version != 0) {
    put_varint(out, (4 << 3) | 0);
    put_varint(out, record.kx_version);
  }
  return out;
}

base::Result<IdentityRecord> decode_identity(std::span<const std::uint8_t> in) {
  IdentityRecord record;
  const auto bad = [] { return base::make_error("invalid identity record"); };
  while (!in.empty()) {
    std::uint64_t key = 0;
    if (!get_varint(in, key) || (key >> 3) == 0) return bad();
    const std::uint64_t field = key >> 3;
    switch (key & 7) {
      case 0: {
        std::uint64_t v = 0;
        if (!get_varint(in, v)) return bad();
        if (field == 4) record.kx_version = static_cast<std::uint32_t>(v);
        break;
      }
      case 1:
      case 5: {
        const std::size_t n = (key & 7) == 1 ? 8 : 4;
        if (in.size() < n) return bad();
        in = in.subspan(n);
        break;
      }
      case 2: {
        std::uint64_t n = 0;
        if (!get_varint(in, n) || n > in.size()) return bad();
        auto value = in.first(static_cast<std::size_t>(n));
        in = in.subspan(static_cast<std::size_t>(n));
        if (field == 1) record.id.assign(value.begin(), value.end());
        if (field == 2) record.pk.assign(value.begin(), value.end());
        if (field == 3) record.dtls_fingerprint.assign(value.begin(), value.end());
        break;
      }
      default:
        return bad();
    }
  }
  return record;
}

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
  auto record = decode_identity(content);
  if (!record) return std::unexpected(record.error());
  if (record->pk.size() != 32) return base::make_error("Wrong their public length");
  return record;
}

}  // namespace test_rendezvous

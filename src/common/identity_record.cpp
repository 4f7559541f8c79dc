#include "src/common/identity_record.h"

#include <sodium.h>

#include "libs/base/sodium_ready.h"

namespace libquorvane::common {
namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_bytes_field(std::vector<std::uint8_t>& out, std::uint32_t field,
                     std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  put_varint(out, (field << 3) | 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads a varint of at most 10 bytes; false when the input ends first or the value is too long.
bool get_varint(std::span<const std::uint8_t>& in, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (in.empty()) return false;
    const std::uint8_t byte = in.front();
    in = in.subspan(1);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> encode_identity_record(const IdentityRecord& record) {
  std::vector<std::uint8_t> out;
  out.reserve(16 + record.id.size() + record.pk.size() + record.dtls_fingerprint.size());
  put_bytes_field(out, 1, text_bytes(record.id));
  put_bytes_field(out, 2, record.pk);
  put_bytes_field(out, 3, text_bytes(record.dtls_fingerprint));
  if (record.kx_version != 0) {
    put_varint(out, (4 << 3) | 0);
    put_varint(out, record.kx_version);
  }
  return out;
}

base::Result<IdentityRecord> decode_identity_record(std::span<const std::uint8_t> bytes) {
  constexpr const char* kMalformed = "malformed identity record";
  IdentityRecord record;
  while (!bytes.empty()) {
    std::uint64_t tag = 0;
    if (!get_varint(bytes, tag)) return base::make_error(kMalformed);
    const std::uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {
        std::uint64_t value = 0;
        if (!get_varint(bytes, value)) return base::make_error(kMalformed);
        if (field == 4) record.kx_version = static_cast<std::uint32_t>(value);
        break;
      }
      case 2: {
        std::uint64_t length = 0;
        if (!get_varint(bytes, length) || length > bytes.size()) {
          return base::make_error(kMalformed);
        }
        const auto value = bytes.first(static_cast<std::size_t>(length));
        bytes = bytes.subspan(static_cast<std::size_t>(length));
        if (field == 1) record.id.assign(value.begin(), value.end());
        if (field == 2) record.pk.assign(value.begin(), value.end());
        if (field == 3) record.dtls_fingerprint.assign(value.begin(), value.end());
        break;
      }
      case 1:
        if (bytes.size() < 8) return base::make_error(kMalformed);
        bytes = bytes.subspan(8);
        break;
      case 5:
        if (bytes.size() < 4) return base::make_error(kMalformed);
        bytes = bytes.subspan(4);
        break;
      default:
        return base::make_error(kMalformed);
    }
  }
  return record;
}

base::Result<IdentityRecord> verify_signed_identity(std::span<const std::uint8_t> signed_identity,
                                                    std::span<const std::uint8_t, 32> key) {
  if (signed_identity.size() < crypto_sign_BYTES || !base::sodium_ready()) {
    return base::make_error("Signature mismatch");
  }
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

}  // namespace libquorvane::common

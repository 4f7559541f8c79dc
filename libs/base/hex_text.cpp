#include "libs/base/hex_text.h"

namespace base {

std::string hex_text(std::span<const std::uint8_t> bytes, HexCase letters) {
  return hex_groups(bytes, bytes.size() * 2 + 1, {}, letters);
}

std::string hex_groups(std::span<const std::uint8_t> bytes, std::size_t group_digits,
                       std::string_view separator, HexCase letters) {
  const char* digits = letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  if (group_digits == 0) group_digits = 1;
  std::string out;
  const std::size_t count = bytes.size() * 2;
  out.reserve(count + (count / group_digits) * separator.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && i % group_digits == 0) out += separator;
    const std::uint8_t b = bytes[i / 2];
    out += digits[i % 2 == 0 ? b >> 4 : b & 0xF];
  }
  return out;
}

}  // namespace base

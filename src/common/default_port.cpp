#include "src/common/default_port.h"

#include <fmt/format.h>

#include <cctype>

namespace libquorvane::common {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Groups of one to four hex digits joined by one or two colons, at least two groups, no colon
// at either end: "1::2::3" passes (this is not a full IPv6 grammar), "::1" and "fe80::" do not.
// Matched by hand rather than by a regular expression: the library's matcher recurses once per
// character and overflows the stack on an address of a few hundred kilobytes.
bool is_colon_hex(std::string_view text) {
  size_t i = 0;
  size_t groups = 0;
  while (true) {
    size_t start = i;
    while (i < text.size() && is_hex(text[i])) ++i;
    size_t digits = i - start;
    if (digits < 1 || digits > 4) return false;
    ++groups;
    if (i == text.size()) return groups >= 2;
    start = i;
    while (i < text.size() && text[i] == ':') ++i;
    size_t colons = i - start;
    if (colons < 1 || colons > 2) return false;
  }
}

// The same in square brackets followed by ":" and a decimal port: "[2001:db8::1]:5000".
bool is_bracketed_with_port(std::string_view text) {
  if (!text.starts_with('[')) return false;
  size_t close = text.find(']');
  if (close == std::string_view::npos || !is_colon_hex(text.substr(1, close - 1))) return false;
  std::string_view rest = text.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ':') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_ipv6_address_text(std::string_view text) {
  return is_colon_hex(text) || is_bracketed_with_port(text);
}

std::string with_default_port(std::string_view address, int port) {
  if (is_ipv6_address_text(address)) {
    if (address.starts_with('[')) return std::string(address);
    return fmt::format("[{}]:{}", address, port);
  }
  if (address.find(':') != std::string_view::npos) return std::string(address);
  return fmt::format("{}:{}", address, port);
}

}  // namespace libquorvane::common

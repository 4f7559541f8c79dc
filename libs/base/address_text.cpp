/*
 * Matches address and port texts with plain loops over a string_view, so stack use does not grow
 * with the length of the text. The IPv6 test tries the bare groups first, then the bracketed form,
 * which cuts off brackets and port and reuses the same group scanner. The IPv4 test cuts off the
 * port, then takes octets from the left. No state is kept between calls.
 */
#include "libs/base/address_text.h"

#include <algorithm>

namespace base {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Each turn takes one run of hex digits and one run of colons, so the text can end only right
// after a group. "1::2" passes with two groups; "1:" fails on the empty group after the colon and
// "1:::2" on three colons.
bool is_colon_hex(std::string_view text) {
  std::size_t i = 0;
  std::size_t groups = 0;
  for (;;) {
    std::size_t start = i;
    while (i < text.size() && is_hex(text[i])) ++i;
    const std::size_t digits = i - start;
    if (digits < 1 || digits > 4) return false;
    ++groups;
    if (i == text.size()) return groups >= 2;
    start = i;
    while (i < text.size() && text[i] == ':') ++i;
    const std::size_t colons = i - start;
    if (colons < 1 || colons > 2) return false;
  }
}

bool is_bracketed_with_port(std::string_view text) {
  if (!text.starts_with('[')) return false;
  const std::size_t close = text.find(']');
  // The "[" at index 0 puts `close` at 1 or later, so `close - 1` cannot wrap.
  if (close == std::string_view::npos || !is_colon_hex(text.substr(1, close - 1))) return false;
  const std::string_view rest = text.substr(close + 1);
  return rest.starts_with(':') && all_digits(rest.substr(1));
}

bool is_octet(std::string_view text) {
  // The cap of three digits keeps the value at 999 or less, so the sum below cannot overflow.
  if (text.empty() || text.size() > 3 || !all_digits(text)) return false;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 255;
}

}  // namespace

bool is_ipv6_address_text(std::string_view text) {
  return is_colon_hex(text) || is_bracketed_with_port(text);
}

bool is_ipv4_address_text(std::string_view text, bool port_allowed) {
  if (port_allowed) {
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
      if (!all_digits(text.substr(colon + 1))) return false;
      text = text.substr(0, colon);
    }
  }
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t dot = text.find('.');
    if (octet < 3 && dot == std::string_view::npos) return false;
    // The fourth octet takes all that is left, so "1.2.3.4.5" fails on "4.5".
    if (!is_octet(text.substr(0, octet < 3 ? dot : std::string_view::npos))) return false;
    text = octet < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

std::optional<std::uint16_t> port_number_text(std::string_view text, bool plus_allowed) {
  if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never passes 655359 and a long run of digits cannot
    // wrap back into range.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace base

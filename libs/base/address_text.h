#pragma once

// Recognising the address forms the program's server settings use, by hand: the standard
// library's regular-expression matcher recurses once per character and runs out of stack on a
// text of a few hundred kilobytes, which a setting or a server's answer can hold.

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// Hex groups of one to four digits joined by one or two colons (at least two groups, no colon at
// either end: "1::2::3" passes, this is not a full IPv6 grammar; "::1" and "fe80::" do not), or
// that in brackets followed by ":" and a decimal port ("[2001:db8::1]:5000").
bool is_ipv6_address_text(std::string_view text);

// Four dot-separated decimal octets of one to three digits each, at most 255 ("010" passes),
// followed, where `port_allowed`, by an optional ":" and one or more decimal digits.
bool is_ipv4_address_text(std::string_view text, bool port_allowed = false);

// A port written as one or more decimal digits, 0 to 65535, and where `plus_allowed`, an
// optional leading "+"; anything else (a sign, a space, a larger number) is no port.
std::optional<std::uint16_t> port_number_text(std::string_view text, bool plus_allowed = false);

}  // namespace base

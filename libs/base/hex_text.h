#pragma once

// Bytes as hexadecimal text: key fingerprints, hardware addresses.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

enum class HexCase { kLower, kUpper };

// Every byte as two hexadecimal digits, the leading zero kept: {0x0a, 0xff} gives "0aff".
std::string hex_text(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::kLower);

// The digits of hex_text cut into groups of `group_digits` (at least 1), `separator` between
// groups; the last group may be shorter. {0xde, 0xad, 0xbe, 0xef}, 4, " " gives "dead beef";
// a hardware address with 2 and ":" in upper case gives "AA:BB:CC:DD:EE:FF".
std::string hex_groups(std::span<const std::uint8_t> bytes, std::size_t group_digits,
                       std::string_view separator, HexCase letters = HexCase::kLower);

}  // namespace base

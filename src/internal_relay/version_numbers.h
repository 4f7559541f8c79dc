#pragma once

// Release versions as lists of numbers ("1.12.2" is {1, 12, 2}), the rule every version the
// managed service and the self-update compare goes by: the installed service's, the offered
// release's and this program's own.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace libquorvane::internal_relay {

// This program's own version, the one the installed-version file and the update server are
// compared with.
inline constexpr std::string_view kOwnVersion = "1.12.2";

using VersionNumbers = std::vector<std::uint64_t>;

// Trims blanks at both ends and splits at every "."; each piece is a non-empty run of decimal
// digits (one leading "+" allowed) that fits 64 bits. Nothing when a piece fails or the text is
// empty.
std::optional<VersionNumbers> parse_version_numbers(std::string_view text);

// Element by element; a list that is a prefix of the other is the smaller (1.12.2 < 1.12.2.0).
// std::vector's own ordering is exactly that.
inline bool version_less(const VersionNumbers& a, const VersionNumbers& b) { return a < b; }

}  // namespace libquorvane::internal_relay

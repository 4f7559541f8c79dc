#pragma once

// The peer's announced version against the versions that switch features on. Versions compare
// part by part as numbers (major, minor, patch), a missing part counting 0, so "1.4" is above
// "1.2.4" and "1.10" above "1.9". A "-" ends the dotted parts ("1.3.0-2" is 1.3.0); a part that
// is not all digits, or does not fit 32 bits, counts 0; parts after the third are ignored.

#include <array>
#include <cstdint>
#include <string_view>

namespace libquorvane::server::connection {

using PeerVersion = std::array<std::uint32_t, 3>;

PeerVersion parse_peer_version(std::string_view version);

// `version` is `minimum` or later.
bool peer_version_at_least(std::string_view version, std::string_view minimum);

}  // namespace libquorvane::server::connection

#pragma once

// The peer-ID whitelist test; its refusals count as failures of the whitelist kind.

#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::server::login_failure_check {

// The option "id-whitelist": split at ",", each piece trimmed of white space, empty pieces
// dropped (so commas and blanks alone give no list).
std::vector<std::string> id_whitelist_patterns(std::string_view option);

// An empty list admits every ID. Otherwise the ID matches when a pattern matches the whole ID or
// the part before its first "@" (a peer's ID may carry "@" and its server). Pattern and ID are
// trimmed of white space and lowered; "?" matches one character, "*" any run of them.
bool id_matches_whitelist(const std::vector<std::string>& patterns, std::string_view id);

// One pattern against one candidate, both already trimmed and lowered, as Unicode characters.
bool wildcard_match(std::u32string_view pattern, std::u32string_view text);

}  // namespace libquorvane::server::login_failure_check

#pragma once

#include <string>
#include <string_view>

namespace base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view text);

// The bytes as UTF-8 text: each maximal broken piece (a byte that cannot start a sequence, or
// the valid start of a sequence cut short) becomes one U+FFFD, as text decoders commonly do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace base

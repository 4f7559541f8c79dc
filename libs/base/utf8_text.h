#pragma once

#include <string>
#include <string_view>

namespace base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view text);

// The bytes as UTF-8 text: each maximal broken piece (a byte that cannot start a sequence, or
// the valid start of a sequence cut short) becomes one U+FFFD, as text decoders commonly do.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point (the caller keeps it within U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

}  // namespace base

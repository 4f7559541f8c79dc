#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view text);

// The bytes as UTF-8 text: each maximal broken piece (a byte that cannot start a sequence, or
// the valid start of a sequence cut short) becomes one U+FFFD, as text decoders commonly do.
std::string utf8_lossy(std::string_view bytes);

// One character of UTF-8 text: its code point and the bytes it takes. A broken piece (as
// utf8_lossy counts them) is not `valid`: U+FFFD over the bytes of the piece; `cut_short` tells
// that the piece is the valid start of a sequence that the text ends inside (a stream's next
// bytes may complete it).
struct Utf8Char {
  char32_t cp = 0;
  std::size_t length = 0;
  bool valid = true;
  bool cut_short = false;
};

// The character that starts at byte `i` (below text.size()).
Utf8Char utf8_char_at(std::string_view text, std::size_t i);

// Every character of the text, each broken piece as one U+FFFD.
std::u32string utf8_code_points(std::string_view text);

// Appends the UTF-8 form of one code point (the caller keeps it within U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

// "A" to "Z" as "a" to "z", every other byte as it is, in every locale: the C library's tolower
// follows the process's locale, which GTK's start switches to the user's (in a Turkish one it
// leaves "I" as it is, in an 8-bit one it changes bytes of UTF-8 text).
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

}  // namespace base

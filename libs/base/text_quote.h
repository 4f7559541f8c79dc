#pragma once

// How texts and byte buffers print in debug forms and log lines: in double quotes, with
// backslash escapes, so that a value with quotes, line breaks or control characters stays one
// readable token.

#include <functional>
#include <string>
#include <string_view>

namespace base {

enum class QuoteStyle {
  // Backslash, double quote, \0 \t \n \r; every other character that is not printable (control,
  // format, surrogate, private use, unassigned, separators other than the space) or that extends
  // the preceding grapheme as \u{...} (lowercase hex, no leading zeros). Bytes that are not
  // UTF-8 print as \x and two lowercase hex digits.
  kFull,
  // The same short escapes, but only the other control characters (U+0000 to U+001F, U+007F to
  // U+009F) as \u{...}; every other character and every byte that is not UTF-8 as itself.
  kControls,
};

// Receives the quoted form piece by piece; false stops the writing.
using QuoteWriter = std::function<bool(std::string_view)>;

std::string debug_quote(std::string_view text, QuoteStyle style = QuoteStyle::kFull);
// The quoted form in pieces: the opening quote, runs of characters that need no escape whole,
// each escape, the closing quote. Returns false at the first write that fails; nothing is
// written after it.
bool write_debug_quote(std::string_view text, QuoteStyle style, const QuoteWriter& write);

// A byte buffer as b"...": printable ASCII as itself, backslash and double quote escaped, the
// bytes 0, 9, 10 and 13 as \0 \t \n \r, every other byte as \x and two lowercase hex digits.
std::string debug_quote_bytes(std::string_view bytes);
bool write_debug_quote_bytes(std::string_view bytes, const QuoteWriter& write);

}  // namespace base

#include "libs/base/text_quote.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "libs/base/text_quote_unicode.h"

namespace base {

namespace {

bool is_escaped_code_point(std::uint32_t cp) {
  const auto* table = text_quote_detail::kEscapedCodePoints;
  const auto* end = table + std::size(text_quote_detail::kEscapedCodePoints);
  const auto* it = std::upper_bound(
      table, end, cp, [](std::uint32_t value, const auto& range) { return value < range.first; });
  return it != table && cp <= (it - 1)->last;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Decodes one UTF-8 sequence; 0 when the bytes at `s` do not form one.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string_view simple_escape(std::uint32_t c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\0':
      return "\\0";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

bool write_byte_escape(const QuoteWriter& write, std::uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  return write(std::string_view(esc, 4));
}

#define TQ_TRY(expr)           \
  do {                         \
    if (!(expr)) return false; \
  } while (false)

}  // namespace

bool write_debug_quote(std::string_view s, QuoteStyle style, const QuoteWriter& write) {
  TQ_TRY(write("\""));
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t decoded = utf8_sequence(s.substr(i), cp);
    // Bytes that are not UTF-8 pass through one at a time in the controls style.
    const bool invalid = decoded == 0 && style == QuoteStyle::kFull;
    const std::size_t len = decoded == 0 ? 1 : decoded;
    std::string_view escape;
    char ubuf[16];
    if (decoded != 0) {
      escape = simple_escape(cp);
      const bool escaped = style == QuoteStyle::kFull ? is_escaped_code_point(cp) : is_control(cp);
      if (escape.empty() && escaped) {
        char* p = ubuf;
        *p++ = '\\';
        *p++ = 'u';
        *p++ = '{';
        p = std::to_chars(p, ubuf + sizeof ubuf, cp, 16).ptr;
        *p++ = '}';
        escape = std::string_view(ubuf, p - ubuf);
      }
    }
    if (!invalid && escape.empty()) {
      i += len;
      continue;
    }
    TQ_TRY(write(s.substr(run, i - run)));
    if (invalid) {
      TQ_TRY(write_byte_escape(write, static_cast<std::uint8_t>(s[i])));
    } else {
      TQ_TRY(write(escape));
    }
    i += len;
    run = i;
  }
  TQ_TRY(write(s.substr(run)));
  return write("\"");
}

std::string debug_quote(std::string_view text, QuoteStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  write_debug_quote(text, style, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

bool write_debug_quote_bytes(std::string_view s, const QuoteWriter& write) {
  TQ_TRY(write("b\""));
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::string_view escape = simple_escape(b);
    const bool plain = escape.empty() && b >= 0x20 && b <= 0x7E;
    if (plain) continue;
    TQ_TRY(write(s.substr(run, i - run)));
    TQ_TRY(escape.empty() ? write_byte_escape(write, b) : write(escape));
    run = i + 1;
  }
  TQ_TRY(write(s.substr(run)));
  return write("\"");
}

std::string debug_quote_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 3);
  write_debug_quote_bytes(bytes, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

}  // namespace base

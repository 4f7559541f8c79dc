#include "src/server/login_failure_check/id_whitelist.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <utility>

#include "libs/base/utf8_text.h"

namespace libquorvane::server::login_failure_check {

namespace {

// The C.UTF-8 character classes: Unicode case mapping and white space whatever the process's
// locale; ASCII only when the locale is missing.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// The characters of `bytes`; broken UTF-8 becomes U+FFFD first.
std::u32string decode(std::string_view bytes) { return base::utf8_code_points(bytes); }

bool is_space(char32_t c) {
  if (c == U' ' || (c >= U'\t' && c <= U'\r')) return true;
  const locale_t loc = unicode_ctype();
  return loc != nullptr && iswspace_l(static_cast<wint_t>(c), loc) != 0;
}

char32_t lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
  if (c < 0x80) return c;
  const locale_t loc = unicode_ctype();
  return loc == nullptr ? c : static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

std::u32string normalise(std::string_view bytes) {
  std::u32string s = decode(bytes);
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  std::u32string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) out.push_back(lower(s[i]));
  return out;
}

}  // namespace

std::vector<std::string> id_whitelist_patterns(std::string_view option) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = option.find(',');
    const std::u32string piece = decode(option.substr(0, comma));
    std::size_t b = 0, e = piece.size();
    while (b < e && is_space(piece[b])) ++b;
    while (e > b && is_space(piece[e - 1])) --e;
    if (b < e) {
      std::string text;
      for (std::size_t i = b; i < e; ++i) base::utf8_append(text, piece[i]);
      out.push_back(std::move(text));
    }
    if (comma == std::string_view::npos) break;
    option.remove_prefix(comma + 1);
  }
  return out;
}

bool wildcard_match(std::u32string_view pattern, std::u32string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::u32string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() &&
        (pattern[p] == U'?' || (pattern[p] != U'*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = t;
    } else if (star != std::u32string_view::npos) {
      // The last "*" swallows one more character and the match resumes after it.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool id_matches_whitelist(const std::vector<std::string>& patterns, std::string_view id) {
  if (patterns.empty()) return true;
  const std::u32string whole = normalise(id);
  const std::u32string head = normalise(id.substr(0, id.find('@')));
  for (const std::string& raw : patterns) {
    const std::u32string pattern = normalise(raw);
    if (wildcard_match(pattern, whole) || wildcard_match(pattern, head)) return true;
  }
  return false;
}

}  // namespace libquorvane::server::login_failure_check

#include "libs/base/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "libs/base/address_text.h"

namespace base {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// The percent-encode sets, each containing the ones before it except where noted.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return query;
    case EncodeSet::kSpecialQuery:
      return query || c == '\'';
    case EncodeSet::kPath:
      return path;
    case EncodeSet::kUserinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

void percent_encode_into(std::string& out, std::string_view in, EncodeSet set) {
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view in, EncodeSet set) {
  std::string out;
  out.reserve(in.size());
  percent_encode_into(out, in, set);
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. None for a malformed part.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Saturate: any value this large fails the range checks anyway.
    value = value > (std::uint64_t{1} << 40) ? value : value * radix + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlErrorKind> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlErrorKind::kInvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlErrorKind::kInvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlErrorKind::kInvalidIpv4Address);
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlErrorKind::kInvalidIpv4Address);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::expected<std::array<std::uint16_t, 8>, UrlErrorKind> parse_ipv6(std::string_view in) {
  constexpr auto fail = UrlErrorKind::kInvalidIpv6Address;
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(fail);
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::unexpected(fail);
    if (at(p) == ':') {
      if (compress != -1) return std::unexpected(fail);
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(fail);
      p -= length;
      if (piece_index > 6) return std::unexpected(fail);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::unexpected(fail);
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::unexpected(fail);
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::unexpected(fail);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::unexpected(fail);
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::unexpected(fail);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::unexpected(fail);
    } else if (at(p) != -1) {
      return std::unexpected(fail);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::unexpected(fail);
  }
  return address;
}

// A host of a special scheme is a domain or an IP address; other schemes keep an opaque host.
std::expected<UrlHost, UrlErrorKind> parse_host(std::string_view in, bool special) {
  UrlHost host;
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2)
      return std::unexpected(UrlErrorKind::kInvalidIpv6Address);
    auto pieces = parse_ipv6(in.substr(1, in.size() - 2));
    if (!pieces) return std::unexpected(pieces.error());
    host.kind = UrlHostKind::kIpv6;
    host.ipv6 = *pieces;
    host.serialized = "[" + serialize_ipv6(*pieces) + "]";
    return host;
  }
  if (!special) {
    for (char c : in) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(UrlErrorKind::kInvalidDomainCharacter);
      }
    }
    host.kind = in.empty() ? UrlHostKind::kEmpty : UrlHostKind::kOpaque;
    percent_encode_into(host.serialized, in, EncodeSet::kC0Control);
    return host;
  }
  std::string domain = percent_decode(in);
  if (domain.empty()) return std::unexpected(UrlErrorKind::kEmptyHost);
  for (char& c : domain) {
    // International names would need the IDNA mapping; the program never needs one.
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(UrlErrorKind::kIdnaError);
    c = to_lower(c);
  }
  for (char c : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(UrlErrorKind::kInvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(v4.error());
    host.kind = UrlHostKind::kIpv4;
    host.ipv4 = *v4;
    host.serialized =
        fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xFF, (*v4 >> 8) & 0xFF, *v4 & 0xFF);
    return host;
  }
  host.kind = UrlHostKind::kDomain;
  host.serialized = std::move(domain);
  return host;
}

bool is_single_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  auto l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: split at "/" (and "\" for special schemes), "." segments dropped, ".."
// removing the one before, each segment percent-encoded.
std::string parse_path(std::string_view raw, bool special) {
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  std::string current;
  auto finish = [&](bool last) {
    if (is_double_dot(current)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(current)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(current, EncodeSet::kPath));
    }
    current.clear();
  };
  // The leading separator belongs to the authority's end, not to a segment.
  std::size_t i = 0;
  if (!raw.empty() && is_sep(raw[0])) i = 1;
  for (; i < raw.size(); ++i) {
    if (is_sep(raw[i])) {
      finish(false);
    } else {
      current.push_back(raw[i]);
    }
  }
  finish(true);
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// User information, host and port of "//" + authority; `rest` is what follows the slashes and
// keeps what follows the authority.
std::expected<void, UrlErrorKind> parse_authority(Url& url, std::string_view& rest, bool special) {
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    percent_encode_into(url.username, userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) {
      percent_encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    }
    if (authority.empty()) return std::unexpected(UrlErrorKind::kEmptyHost);
  }

  bool in_brackets = false;
  std::size_t host_len = 0;
  for (; host_len < authority.size(); ++host_len) {
    char c = authority[host_len];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  std::string_view host_text = authority.substr(0, host_len);
  std::optional<std::string_view> port_text;
  if (host_len < authority.size()) port_text = authority.substr(host_len + 1);

  // A port mark, even with no port after it, needs a host before it.
  if (host_text.empty() && (special || port_text)) {
    return std::unexpected(UrlErrorKind::kEmptyHost);
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);

  if (port_text && !port_text->empty()) {
    const auto port = port_number_text(*port_text);
    if (!port) return std::unexpected(UrlErrorKind::kInvalidPort);
    if (default_port(url.scheme) != *port) url.port = *port;
  }
  return {};
}

// A file URL's host ends at the first slash; "localhost" means none.
std::expected<void, UrlErrorKind> parse_file_host(Url& url, std::string_view& rest) {
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '\\') ++end;
  std::string_view host_text = rest.substr(0, end);
  rest.remove_prefix(end);
  url.host = UrlHost{};
  if (host_text.empty()) return {};
  auto host = parse_host(host_text, true);
  if (!host) return std::unexpected(host.error());
  if (host->serialized != "localhost") url.host = std::move(*host);
  return {};
}

void write_href(Url& url) {
  url.href = url.scheme + ":";
  if (url.host) {
    url.href += "//";
    if (!url.username.empty() || !url.password.empty()) {
      url.href += url.username;
      if (!url.password.empty()) url.href += ":" + url.password;
      url.href += "@";
    }
    url.host_start = url.href.size();
    url.href += url.host->serialized;
    url.host_end = url.href.size();
    if (url.port) url.href += fmt::format(":{}", *url.port);
    url.port_end = url.href.size();
  } else if (url.path.starts_with("//")) {
    // Without the "/." the path's empty first segment would read back as an authority.
    url.href += "/.";
  }
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

const char* url_error_text(UrlErrorKind kind) {
  switch (kind) {
    case UrlErrorKind::kEmptyHost:
      return "empty host";
    case UrlErrorKind::kIdnaError:
      return "invalid international domain name";
    case UrlErrorKind::kInvalidPort:
      return "invalid port number";
    case UrlErrorKind::kInvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlErrorKind::kInvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlErrorKind::kInvalidDomainCharacter:
      return "invalid domain character";
    case UrlErrorKind::kRelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlErrorKind::kRelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlErrorKind::kSetHostOnCannotBeABaseUrl:
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlErrorKind::kOverflow:
      return "URLs more than 4 GB are not supported";
  }
  return "";
}

const char* url_error_name(UrlErrorKind kind) {
  switch (kind) {
    case UrlErrorKind::kEmptyHost:
      return "EmptyHost";
    case UrlErrorKind::kIdnaError:
      return "IdnaError";
    case UrlErrorKind::kInvalidPort:
      return "InvalidPort";
    case UrlErrorKind::kInvalidIpv4Address:
      return "InvalidIpv4Address";
    case UrlErrorKind::kInvalidIpv6Address:
      return "InvalidIpv6Address";
    case UrlErrorKind::kInvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case UrlErrorKind::kRelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case UrlErrorKind::kRelativeUrlWithCannotBeABaseBase:
      return "RelativeUrlWithCannotBeABaseBase";
    case UrlErrorKind::kSetHostOnCannotBeABaseUrl:
      return "SetHostOnCannotBeABaseUrl";
    case UrlErrorKind::kOverflow:
      return "Overflow";
  }
  return "";
}

Error url_error(UrlErrorKind kind) { return Error(url_error_text(kind)); }

std::string UrlHost::name() const {
  return kind == UrlHostKind::kIpv6 ? serialize_ipv6(ipv6) : serialized;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::path_and_query() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

std::string mask_url_credentials(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  // Only a real scheme before "://" is kept: in "user:pa://ss@host" it belongs to the password.
  std::size_t start = 0;
  const auto separator = text.find("://");
  if (separator != std::string_view::npos && separator < at) {
    const auto scheme = text.substr(0, separator);
    const bool is_scheme =
        !scheme.empty() && is_alpha(scheme.front()) && std::ranges::all_of(scheme, [](char c) {
          return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        });
    if (is_scheme) start = separator + 3;
  }
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

std::expected<Url, UrlErrorKind> parse_url(std::string_view raw) {
  if (raw.size() > 0xFFFFFFFFull) return std::unexpected(UrlErrorKind::kOverflow);
  // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere too.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  if (input.empty() || !is_alpha(input[0])) {
    return std::unexpected(UrlErrorKind::kRelativeUrlWithoutBase);
  }
  std::size_t colon = 0;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') {
    return std::unexpected(UrlErrorKind::kRelativeUrlWithoutBase);
  }
  url.scheme = lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = url.is_special();

  // Fragment and query come off first: wherever they start, they end the rest of the URL.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    url.query = percent_encode(rest.substr(mark + 1),
                               special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    rest = rest.substr(0, mark);
  }

  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      rest.remove_prefix(2);
      if (auto ok = parse_file_host(url, rest); !ok) return std::unexpected(ok.error());
    } else {
      url.host = UrlHost{};
    }
    url.path = parse_path(rest, true);
  } else if (special) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    if (auto ok = parse_authority(url, rest, true); !ok) return std::unexpected(ok.error());
    url.path = parse_path(rest, true);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (auto ok = parse_authority(url, rest, false); !ok) return std::unexpected(ok.error());
    if (!rest.empty()) url.path = parse_path(rest, false);
  } else if (rest.starts_with('/')) {
    url.path = parse_path(rest, false);
  } else {
    // An opaque path ("mailto:x"; "srv1:1080" reads as scheme srv1, path 1080).
    url.path = percent_encode(rest, EncodeSet::kC0Control);
  }
  write_href(url);
  return url;
}

}  // namespace base

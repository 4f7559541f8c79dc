#include "libs/vqz_common/transport/proxy_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vqz_common::transport {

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

bool in_userinfo_set(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case ':':
    case ';':
    case '=':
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

void percent_encode_into(std::string& out, std::string_view in, bool (*in_set)(unsigned char)) {
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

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

// One part of a WHATWG IPv4 address: decimal, 0x-hex or 0-octal. None for a malformed part.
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

std::expected<UrlHost, UrlErrorKind> parse_host(std::string_view in, bool special) {
  UrlHost host;
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2)
      return std::unexpected(UrlErrorKind::kInvalidIpv6Address);
    auto pieces = parse_ipv6(in.substr(1, in.size() - 2));
    if (!pieces) return std::unexpected(pieces.error());
    host.kind = HostKind::kIpv6;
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
    host.kind = in.empty() ? HostKind::kEmpty : HostKind::kOpaque;
    percent_encode_into(host.serialized, in, in_c0_control_set);
    return host;
  }
  std::string domain = percent_decode(in);
  if (domain.empty()) return std::unexpected(UrlErrorKind::kEmptyHost);
  for (char& c : domain) {
    // International names would need the IDNA mapping, which proxy addresses never use.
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
    host.kind = HostKind::kIpv4;
    host.ipv4 = *v4;
    host.serialized =
        fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xFF, (*v4 >> 8) & 0xFF, *v4 & 0xFF);
    return host;
  }
  host.kind = HostKind::kDomain;
  host.serialized = std::move(domain);
  return host;
}

}  // namespace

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

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port ? port : default_port(scheme);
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

std::expected<Url, UrlErrorKind> parse_url(std::string_view raw) {
  if (raw.size() > 0xFFFFFFFFull) return std::unexpected(UrlErrorKind::kOverflow);
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t colon = 0;
  if (input.empty() || !is_alpha(input[0]))
    return std::unexpected(UrlErrorKind::kRelativeUrlWithoutBase);
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') {
    return std::unexpected(UrlErrorKind::kRelativeUrlWithoutBase);
  }
  for (std::size_t i = 0; i < colon; ++i) url.scheme += to_lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special_scheme(url.scheme);

  url.href = url.scheme + ":";
  if (!special && !rest.starts_with("//")) {
    // A URL with an opaque path and no host ("srv1:1080" reads as scheme srv1, path 1080).
    percent_encode_into(url.href, rest, in_c0_control_set);
    return url;
  }
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }

  std::size_t end = 0;
  while (end < rest.size()) {
    char c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  std::string_view path = rest.substr(end);

  bool has_credentials = false;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    has_credentials = true;
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto pw = userinfo.find(':');
    percent_encode_into(url.username, userinfo.substr(0, pw), in_userinfo_set);
    if (pw != std::string_view::npos) {
      percent_encode_into(url.password, userinfo.substr(pw + 1), in_userinfo_set);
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

  if (host_text.empty() && (special || has_credentials || (port_text && !port_text->empty()))) {
    return std::unexpected(UrlErrorKind::kEmptyHost);
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected(UrlErrorKind::kInvalidPort);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(UrlErrorKind::kInvalidPort);
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }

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
  if (special && (path.empty() || path.front() != '/')) url.href += '/';
  for (char c : path) url.href += (special && c == '\\') ? '/' : c;
  return url;
}

}  // namespace vqz_common::transport

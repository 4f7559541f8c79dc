#include "src/common/http_client_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <vector>

namespace libquorvane::common {

namespace {

struct SchemeInfo {
  std::string_view name;
  std::uint16_t port;
};
constexpr std::array<SchemeInfo, 6> kSpecialSchemes{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0}}};

const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere too.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

enum class EncodeSet { kPath, kQuery, kSpecialQuery, kFragment, kUserinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (set) {
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  auto l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Splits at "/" (and "\" for special schemes), drops "." segments and lets ".." remove one.
std::string normalize_path(std::string_view raw, bool special) {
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
  if (!raw.empty() && (raw[0] == '/' || (special && raw[0] == '\\'))) i = 1;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '/' || (special && c == '\\')) {
      finish(false);
    } else {
      current.push_back(c);
    }
  }
  finish(true);
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

base::Result<std::string> parse_host(std::string_view host, bool special) {
  if (host.empty()) return base::make_error("empty host");
  if (host.front() == '[') {
    if (host.back() != ']') return base::make_error("invalid IPv6 address");
    std::string inner(host.substr(1, host.size() - 2));
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(inner, ec);
    if (ec || inner.find('%') != std::string::npos) return base::make_error("invalid IPv6 address");
    return "[" + addr.to_string() + "]";
  }
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (kForbidden.find(c) != std::string_view::npos || u < 0x20 || u == 0x7F ||
        (!special && u >= 0x80)) {
      return base::make_error("invalid domain character");
    }
    if (u >= 0x80) return base::make_error("invalid international domain name");
  }
  return special ? lower(host) : std::string(host);
}

}  // namespace

bool ParsedUrl::is_special() const { return special_scheme(scheme) != nullptr; }

std::string ParsedUrl::host_name() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::uint16_t ParsedUrl::port_or_default() const {
  if (port) return *port;
  const SchemeInfo* info = special_scheme(scheme);
  return info ? info->port : 0;
}

std::string ParsedUrl::path_and_query() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  if (has_host() || scheme == "file") {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

base::Result<ParsedUrl> parse_url(std::string_view input) {
  std::string text = clean_input(input);
  std::string_view rest = text;
  if (rest.empty() || !is_alpha(rest.front())) {
    return base::make_error("relative URL without a base");
  }
  std::size_t colon = 0;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') {
    return base::make_error("relative URL without a base");
  }
  ParsedUrl url;
  url.scheme = lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = url.is_special();

  // Fragment and query come off first: they end nothing but the URL.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query =
        percent_encode(rest.substr(q + 1), special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    rest = rest.substr(0, q);
  }

  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto colon_pos = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, colon_pos), EncodeSet::kUserinfo);
      if (colon_pos != std::string_view::npos) {
        std::string pw = percent_encode(userinfo.substr(colon_pos + 1), EncodeSet::kUserinfo);
        if (!pw.empty()) url.password = std::move(pw);
      }
    }
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    std::size_t host_end = std::string_view::npos;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return base::make_error("invalid IPv6 address");
      host_end = close + 1;
    } else {
      host_end = authority.find(':');
    }
    if (host_end != std::string_view::npos && host_end < authority.size()) {
      if (authority[host_end] != ':') return base::make_error("invalid IPv6 address");
      host = authority.substr(0, host_end);
      port_text = authority.substr(host_end + 1);
    }
    if (host.empty() && !special) {
      if (!url.username.empty() || url.password || port_text) {
        return base::make_error("empty host");
      }
    } else {
      auto parsed_host = parse_host(host, special);
      if (!parsed_host) return std::unexpected(parsed_host.error());
      url.host = std::move(*parsed_host);
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t value = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return base::make_error("invalid port number");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return base::make_error("invalid port number");
      }
      const SchemeInfo* info = special_scheme(url.scheme);
      if (!info || info->port != value) url.port = static_cast<std::uint16_t>(value);
    }
    url.path = special || !rest.empty() ? normalize_path(rest, special) : std::string();
  } else if (special) {
    url.path = normalize_path(rest, true);
  } else {
    // An opaque path ("mailto:x", "host:21114"): kept as written, controls encoded.
    url.path = percent_encode(rest, EncodeSet::kFragment);
  }
  return url;
}

std::string url_for_log(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->has_host()) return "<invalid-url>";
  std::string out = url->scheme + "://" + url->host;
  if (url->port) out += fmt::format(":{}", *url->port);
  out += url->path;
  return out;
}

bool is_heartbeat_url(std::string_view text) {
  if (auto url = parse_url(text)) return url->path.ends_with("/api/heartbeat");
  auto cut = text.find_first_of("?#");
  return text.substr(0, cut).ends_with("/api/heartbeat");
}

}  // namespace libquorvane::common

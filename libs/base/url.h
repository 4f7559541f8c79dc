#pragma once

// The program's one URL parser: absolute URLs read and written by the rules of the WHATWG URL
// Standard. The scheme and a domain host are lower-cased, a port equal to the scheme's default is
// dropped, user name, password, path, query and fragment are percent-encoded (never decoded), and
// the path of a URL with a hierarchical path has its dot segments resolved.
//
// Not covered: relative URLs against a base, the IDNA mapping of international domain names
// (they are refused) and the Windows drive-letter rules of file URLs.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace base {

// What the parser can object to; url_error_text gives the exact text shown to users and logs,
// url_error_name the kind's name for debug forms.
enum class UrlErrorKind {
  kEmptyHost,
  kIdnaError,
  kInvalidPort,
  kInvalidIpv4Address,
  kInvalidIpv6Address,
  kInvalidDomainCharacter,
  kRelativeUrlWithoutBase,
  kRelativeUrlWithCannotBeABaseBase,
  kSetHostOnCannotBeABaseUrl,
  kOverflow,
};
const char* url_error_text(UrlErrorKind kind);
const char* url_error_name(UrlErrorKind kind);
// The program's error value carrying url_error_text.
Error url_error(UrlErrorKind kind);

enum class UrlHostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct UrlHost {
  UrlHostKind kind = UrlHostKind::kEmpty;
  // As the URL writes it: lower-cased domain, dotted IPv4, bracketed IPv6, encoded opaque host.
  std::string serialized;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // The host for name look-ups, TLS and connecting: an IPv6 address without brackets.
  std::string name() const;
};

struct Url {
  std::string scheme;
  std::string username;  // percent-encoded; empty when absent
  std::string password;  // percent-encoded; empty when absent
  // None for a URL without authority ("mailto:x", "srv1:1080"); an empty host for "foo:///x".
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  // "/a/b" for a hierarchical path (always at least "/" for special schemes), the text as
  // written for an opaque path, empty for none.
  std::string path;
  // Without the "?" / "#"; present (possibly empty) when the mark was written.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string href;            // the whole URL in its normal form
  std::size_t host_start = 0;  // host and port as they stand in href
  std::size_t host_end = 0;    // end of the host, before ":port"
  std::size_t port_end = 0;

  bool is_special() const;
  // A host that is not empty.
  bool has_host() const { return host && !host->serialized.empty(); }
  // The host as written in href; empty when there is none.
  std::string_view serialized_host() const {
    return host ? std::string_view(host->serialized) : std::string_view();
  }
  // Host followed by ":" and the port when the URL has one, as written in href.
  std::string_view host_and_port() const {
    return std::string_view(href).substr(host_start, port_end - host_start);
  }
  // The port, or the scheme's default port when it has one.
  std::optional<std::uint16_t> port_or_known_default() const;
  // The path ("/" when empty) plus "?" and the query when there is one: an HTTP request target.
  std::string path_and_query() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

std::expected<Url, UrlErrorKind> parse_url(std::string_view input);

// A URL or proxy address as error texts and log lines show it: whatever stands between the
// scheme's "://" (the start of the text when there is none) and the last "@" is replaced by
// "***", so a user name and password never appear, however they are written: percent-encoded,
// without a scheme ("user:pass@host:1080" -> "***@host:1080"), or with "@" or ":" inside the
// password. The last "@" rather than the authority's end is taken so that a password holding
// "/" or "?" is hidden too; an "@" in a path hides the host as well. A text without "@" is
// returned unchanged.
std::string mask_url_credentials(std::string_view text);

// Every "%" followed by two hex digits replaced by the byte they name; everything else kept
// (the result need not be UTF-8).
std::string percent_decode(std::string_view in);

// The text form of an IPv6 address without brackets (first longest zero run compressed).
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace base

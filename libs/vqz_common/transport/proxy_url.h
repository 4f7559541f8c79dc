#pragma once

// The part of WHATWG URL parsing and serialisation that proxy addresses need: scheme, user
// information, host (domain, IPv4, IPv6 or opaque), port, and the rest kept as written. Special
// schemes lower-case their domain and drop their default port; user name and password stay
// percent-encoded.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/vqz_common/transport/proxy_error.h"

namespace vqz_common::transport {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct UrlHost {
  HostKind kind = HostKind::kEmpty;
  // As the URL writes it: lower-cased domain, dotted IPv4, bracketed IPv6.
  std::string serialized;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

struct Url {
  std::string scheme;
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::string href;                   // the whole normalised URL
  std::size_t host_start = 0;         // host and port as they stand in href
  std::size_t host_end = 0;           // end of the host, before ":port"
  std::size_t port_end = 0;

  // Host followed by ":" and the port when the URL has one, as written in href.
  std::string_view host_and_port() const {
    return std::string_view(href).substr(host_start, port_end - host_start);
  }
  // The port, or the scheme's default port when it has one.
  std::optional<std::uint16_t> port_or_known_default() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

std::expected<Url, UrlErrorKind> parse_url(std::string_view input);

// The text form of an IPv6 address without brackets (longest zero run compressed).
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace vqz_common::transport

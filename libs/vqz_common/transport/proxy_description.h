#pragma once

// A proxy setting turned into what the connector needs: the kind of proxy, where it is, the
// credentials to offer it and the time-out of each connection phase. Also the form in which a
// target is handed to the proxy.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "libs/vqz_common/transport/proxy_error.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;

enum class ProxyKind { kHttp, kHttps, kSocks5 };

inline constexpr std::uint16_t kHttpDefaultPort = 80;
inline constexpr std::uint16_t kHttpsDefaultPort = 443;
inline constexpr std::uint16_t kSocks5DefaultPort = 1080;

struct Credentials {
  std::string username;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

struct ProxyDescription {
  ProxyKind kind = ProxyKind::kSocks5;
  // Http and Https: host, and ":port" when the URL names a port other than the default.
  std::string host_text;
  // Socks5: the proxy's address, resolved when the description is built.
  Endpoint socket_addr;
  bool remote_resolution = false;
  std::optional<Credentials> credentials;
  std::uint64_t timeout_ms = 0;
};

// Blocking look-up of a host name; the system resolver unless a test hands in its own.
using HostResolver = std::function<std::expected<std::vector<Endpoint>, std::error_code>(
    const std::string& host, std::uint16_t port)>;
HostResolver system_resolver();

// Parses the proxy setting; a Socks5 proxy named by a host name is looked up here (blocking).
ProxyResult<ProxyDescription> parse_proxy_url(std::string_view text, std::uint64_t timeout_ms,
                                              const HostResolver& resolver = system_resolver());

// The same, with the Socks5 look-up on Asio's resolver thread instead of the caller's.
asio::awaitable<ProxyResult<ProxyDescription>> parse_proxy_url_async(std::string_view text,
                                                                     std::uint64_t timeout_ms);

void set_basic_auth(ProxyDescription& description, std::string username, std::string password);
inline const std::optional<Credentials>& maybe_auth(const ProxyDescription& description) {
  return description.credentials;
}

// Where to connect to reach the proxy; Http and Https names are looked up off the caller's thread.
asio::awaitable<ProxyResult<Endpoint>> proxy_socket_addr(const ProxyDescription& description);
asio::awaitable<ProxyResult<Endpoint>> resolve_proxy_host(ProxyKind kind,
                                                          std::string_view host_text,
                                                          std::uint16_t default_port);

// The name TLS checks the proxy's certificate against (no brackets around IPv6).
ProxyResult<std::string> proxy_domain(const ProxyDescription& description);
// Host, ":" and port, with the scheme's default port filled in; IPv6 keeps its brackets.
ProxyResult<std::string> proxy_host_and_port(const ProxyDescription& description);

// The target as the proxy receives it: an address, or a name the proxy resolves itself.
struct DomainTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const DomainTarget&) const = default;
};
using ProxyTarget = std::variant<Endpoint, DomainTarget>;

inline constexpr std::size_t kMaxTargetDomainLength = 255;

// "host:port" or an IP socket address; on failure the message "Target address is invalid: ..."
// with "invalid address format" or "overlong domain". Host names are never resolved here.
std::expected<ProxyTarget, std::string> proxy_target_from_text(std::string_view text);

// Host text and port for the CONNECT request: dotted IPv4, bracketed IPv6, or the name as given.
std::pair<std::string, std::uint16_t> target_host_and_port(const ProxyTarget& target);

// The usual text of a socket address: 1.2.3.4:80, [::1]:80.
std::string endpoint_text(const Endpoint& endpoint);

}  // namespace vqz_common::transport

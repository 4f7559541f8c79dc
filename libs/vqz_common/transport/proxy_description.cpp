#include "libs/vqz_common/transport/proxy_description.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "libs/base/address_text.h"
#include "libs/base/url.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::transport {

namespace {

constexpr const char* kTarget = "vqz_common::proxy";

asio::ip::address_v6 to_address_v6(const std::array<std::uint16_t, 8>& pieces) {
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(pieces[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(pieces[i] & 0xFF);
  }
  return asio::ip::address_v6(bytes);
}

// The host of a URL as an address, when it is an IP literal.
std::optional<asio::ip::address> literal_address(const base::UrlHost& host) {
  if (host.kind == base::UrlHostKind::kIpv4) return asio::ip::address_v4(host.ipv4);
  if (host.kind == base::UrlHostKind::kIpv6) return to_address_v6(host.ipv6);
  if (host.kind == base::UrlHostKind::kOpaque) {
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(host.serialized, ec);
    if (!ec) return v4;
  }
  return std::nullopt;
}

struct ParsedProxy {
  ProxyDescription description;
  // A Socks5 proxy named by a host name still to be looked up: (name, port).
  std::optional<std::pair<std::string, std::uint16_t>> lookup;
};

ProxyResult<base::Url> parse_or_socks5(std::string_view text) {
  auto first = base::parse_url(text);
  if (first) return std::move(*first);
  auto second = base::parse_url(fmt::format("socks5://{}", text));
  if (!second) return proxy_error(ProxyError::UrlParseScheme{second.error()});
  return std::move(*second);
}

ProxyResult<ParsedProxy> parse_proxy_text(std::string_view text, std::uint64_t timeout_ms) {
  auto url = parse_or_socks5(text);
  if (!url) return std::unexpected(url.error());
  if (!url->host) return proxy_error(ProxyError::UrlBadScheme{url->href});

  ParsedProxy parsed;
  ProxyDescription& d = parsed.description;
  if (url->scheme == "http" || url->scheme == "https") {
    d.kind = url->scheme == "http" ? ProxyKind::kHttp : ProxyKind::kHttps;
    d.host_text = std::string(url->host_and_port());
  } else if (url->scheme == "socks5") {
    d.kind = ProxyKind::kSocks5;
    std::uint16_t port = url->port.value_or(kSocks5DefaultPort);
    if (auto address = literal_address(*url->host)) {
      d.socket_addr = Endpoint(*address, port);
    } else {
      parsed.lookup.emplace(url->host->serialized, port);
    }
  } else {
    return proxy_error(ProxyError::UrlBadScheme{url->scheme});
  }
  d.remote_resolution = false;
  // A user name alone is not a credential: only a URL with a password offers one.
  if (!url->password.empty()) d.credentials = Credentials{url->username, url->password};
  d.timeout_ms = timeout_ms;
  return parsed;
}

ProxyError io_proxy_error(const boost::system::error_code& ec) {
  return ProxyError::IoError{io_failure(std::error_code(ec.value(), ec.category()))};
}

}  // namespace

HostResolver system_resolver() {
  return [](const std::string& host,
            std::uint16_t port) -> std::expected<std::vector<Endpoint>, std::error_code> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
    if (rc != 0) {
      if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
      return std::unexpected(std::error_code(rc, boost::asio::error::get_netdb_category()));
    }
    std::vector<Endpoint> out;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
        Endpoint e;
        std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
        out.push_back(e);
      }
    }
    ::freeaddrinfo(result);
    return out;
  };
}

ProxyResult<ProxyDescription> parse_proxy_url(std::string_view text, std::uint64_t timeout_ms,
                                              const HostResolver& resolver) {
  auto parsed = parse_proxy_text(text, timeout_ms);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->lookup) {
    auto addresses = resolver(parsed->lookup->first, parsed->lookup->second);
    if (!addresses) {
      return proxy_error(ProxyError::IoError{io_failure(addresses.error())});
    }
    if (addresses->empty())
      return proxy_error(ProxyError::UrlParseScheme{base::UrlErrorKind::kEmptyHost});
    parsed->description.socket_addr = addresses->front();
  }
  return std::move(parsed->description);
}

asio::awaitable<ProxyResult<ProxyDescription>> parse_proxy_url_async(std::string_view text,
                                                                     std::uint64_t timeout_ms) {
  auto parsed = parse_proxy_text(text, timeout_ms);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->lookup) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(
        parsed->lookup->first, std::to_string(parsed->lookup->second),
        asio::ip::tcp::resolver::flags(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return proxy_error(io_proxy_error(ec));
    if (results.empty())
      co_return proxy_error(ProxyError::UrlParseScheme{base::UrlErrorKind::kEmptyHost});
    parsed->description.socket_addr = results.begin()->endpoint();
  }
  co_return std::move(parsed->description);
}

void set_basic_auth(ProxyDescription& description, std::string username, std::string password) {
  description.credentials = Credentials{std::move(username), std::move(password)};
}

namespace {

ProxyResult<base::Url> reparse_host_text(ProxyKind kind, std::string_view host_text) {
  auto url = base::parse_url(
      fmt::format("{}://{}", kind == ProxyKind::kHttp ? "http" : "https", host_text));
  if (!url) return proxy_error(ProxyError::UrlParseScheme{url.error()});
  return std::move(*url);
}

std::uint16_t default_port_of(ProxyKind kind) {
  return kind == ProxyKind::kHttp ? kHttpDefaultPort : kHttpsDefaultPort;
}

}  // namespace

asio::awaitable<ProxyResult<Endpoint>> proxy_socket_addr(const ProxyDescription& description) {
  LOG_TRACE(kTarget, "Resolving socket address");
  switch (description.kind) {
    case ProxyKind::kHttp:
      co_return co_await resolve_proxy_host(ProxyKind::kHttp, description.host_text,
                                            kHttpDefaultPort);
    case ProxyKind::kHttps:
      co_return co_await resolve_proxy_host(ProxyKind::kHttps, description.host_text,
                                            kHttpsDefaultPort);
    case ProxyKind::kSocks5:
      break;
  }
  co_return description.socket_addr;
}

asio::awaitable<ProxyResult<Endpoint>> resolve_proxy_host(ProxyKind kind,
                                                          std::string_view host_text,
                                                          std::uint16_t default_port) {
  std::string host_copy(host_text);
  auto url = reparse_host_text(kind, host_copy);
  if (!url) co_return std::unexpected(url.error());
  std::uint16_t port = url->port.value_or(default_port);
  if (!url->host) co_return proxy_error(ProxyError::AddressResolutionFailed{host_copy});
  if (auto address = literal_address(*url->host)) co_return Endpoint(*address, port);
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(url->host->serialized, std::to_string(port),
                                                       asio::ip::tcp::resolver::flags(),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return proxy_error(io_proxy_error(ec));
  if (results.empty()) co_return proxy_error(ProxyError::AddressResolutionFailed{host_copy});
  co_return results.begin()->endpoint();
}

ProxyResult<std::string> proxy_domain(const ProxyDescription& description) {
  if (description.kind == ProxyKind::kSocks5) {
    auto address = description.socket_addr.address();
    if (address.is_v6()) return address.to_v6().to_string();
    return address.to_string();
  }
  auto url = reparse_host_text(description.kind, description.host_text);
  if (!url) return std::unexpected(url.error());
  if (!url->host) return proxy_error(ProxyError::AddressResolutionFailed{description.host_text});
  return url->host->name();
}

ProxyResult<std::string> proxy_host_and_port(const ProxyDescription& description) {
  if (description.kind == ProxyKind::kSocks5) return endpoint_text(description.socket_addr);
  auto url = reparse_host_text(description.kind, description.host_text);
  if (!url) return std::unexpected(url.error());
  if (!url->host) return proxy_error(ProxyError::AddressResolutionFailed{description.host_text});
  return fmt::format("{}:{}", url->host->serialized,
                     url->port.value_or(default_port_of(description.kind)));
}

std::string endpoint_text(const Endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

std::optional<Endpoint> parse_ip_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    auto port = base::port_number_text(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return Endpoint(address, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  auto port = base::port_number_text(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return Endpoint(address, *port);
}

}  // namespace

std::expected<ProxyTarget, std::string> proxy_target_from_text(std::string_view text) {
  if (auto endpoint = parse_ip_socket_address(text)) return ProxyTarget(*endpoint);
  auto colon = text.rfind(':');
  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos) port = base::port_number_text(text.substr(colon + 1), true);
  if (!port)
    return std::unexpected(std::string("Target address is invalid: invalid address format"));
  auto host = text.substr(0, colon);
  if (host.size() > kMaxTargetDomainLength) {
    return std::unexpected(std::string("Target address is invalid: overlong domain"));
  }
  return ProxyTarget(DomainTarget{std::string(host), *port});
}

std::pair<std::string, std::uint16_t> target_host_and_port(const ProxyTarget& target) {
  if (const auto* endpoint = std::get_if<Endpoint>(&target)) {
    auto address = endpoint->address();
    if (address.is_v6()) return {fmt::format("[{}]", address.to_string()), endpoint->port()};
    return {address.to_string(), endpoint->port()};
  }
  const auto& domain = std::get<DomainTarget>(target);
  return {domain.host, domain.port};
}

}  // namespace vqz_common::transport

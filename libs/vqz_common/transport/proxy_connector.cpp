#include "libs/vqz_common/transport/proxy_connector.h"

#include <fmt/format.h>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/http_connect.h"
#include "libs/vqz_common/transport/proxy_description.h"
#include "libs/vqz_common/transport/proxy_socket.h"
#include "libs/vqz_common/transport/proxy_socks5.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr const char* kTarget = "vqz_common::proxy";
}  // namespace

asio::awaitable<base::Result<ProxiedStream>> proxy_connect_stream(
    ConnectTarget target, std::optional<tcp::endpoint> local_addr, config::Socks5Server settings,
    std::uint64_t timeout_ms, TlsMemory& memory) {
  auto description = co_await parse_proxy_url_async(settings.proxy, timeout_ms);
  if (!description) co_return std::unexpected(description.error().to_error());
  // Configured credentials win over those written into the address; half a pair offers none.
  if (!settings.password.empty() && !settings.username.empty()) {
    set_basic_auth(*description, settings.username, settings.password);
  }
  LOG_TRACE(kTarget, "Connect to proxy server");
  auto proxy_addr = co_await proxy_socket_addr(*description);
  if (!proxy_addr) co_return std::unexpected(proxy_addr.error().to_error());

  ProxyTarget proxy_target;
  if (const auto* endpoint = std::get_if<tcp::endpoint>(&target)) {
    proxy_target = *endpoint;
  } else {
    auto converted = proxy_target_from_text(std::get<std::string>(target));
    if (!converted) {
      co_return std::unexpected(
          ProxyError(ProxyError::TargetParseError{converted.error()}).to_error());
    }
    proxy_target = std::move(*converted);
  }

  tcp::endpoint local_bind = local_addr ? *local_addr : unspecified_bind_for(*proxy_addr);
  auto socket = co_await connect_proxy_socket(local_bind, *proxy_addr, timeout_ms);
  if (!socket) co_return std::unexpected(socket.error());
  boost::system::error_code ec;
  tcp::endpoint local = socket->local_endpoint(ec);
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);

  switch (description->kind) {
    case ProxyKind::kHttp: {
      LOG_TRACE(kTarget, "Connect to remote http proxy server: {}", endpoint_text(*proxy_addr));
      auto tunnel = co_await transport::timeout_future<ProxyResult<AnyStream>>(
          timeout_ms, http_connect(AnyStream(std::move(*socket)), *description, proxy_target));
      if (!tunnel) co_return std::unexpected(tunnel.error());
      if (!*tunnel) co_return std::unexpected(tunnel->error().to_error());
      co_return ProxiedStream{std::move(**tunnel), local};
    }
    case ProxyKind::kHttps: {
      LOG_TRACE(kTarget, "Connect to remote https proxy server: {}", endpoint_text(*proxy_addr));
      auto host_and_port = proxy_host_and_port(*description);
      if (!host_and_port) co_return std::unexpected(host_and_port.error().to_error());
      std::string host_key = "https://" + *host_and_port;
      auto recorded = memory.tls_type(host_key);
      auto kind = recorded.value_or(TlsType::kBuiltinTls);
      auto accept = memory.accept_invalid_certs(host_key);
      base::Result<AnyStream> tunnel;
      switch (kind) {
        case TlsType::kNativeTls:
          tunnel = co_await https_connect_native(AnyStream(std::move(*socket)), *description,
                                                 host_key, proxy_target, accept, memory);
          break;
        case TlsType::kBuiltinTls:
          tunnel = co_await https_connect_with_fallback(
              AnyStream(std::move(*socket)), *description, host_key, local_bind, *proxy_addr,
              proxy_target, recorded.has_value(), accept, accept, memory);
          break;
        case TlsType::kPlain:
          co_return base::make_error("Unreachable, TlsType::Plain in HTTPS proxy");
      }
      if (!tunnel) co_return std::unexpected(tunnel.error());
      co_return ProxiedStream{std::move(*tunnel), local};
    }
    case ProxyKind::kSocks5: {
      LOG_TRACE(kTarget, "Connect to remote socket5 proxy server: {}", endpoint_text(*proxy_addr));
      auto negotiated = co_await transport::timeout_future<void>(
          timeout_ms, socks5_connect(*socket, proxy_target, description->credentials));
      if (!negotiated) co_return std::unexpected(negotiated.error());
      co_return ProxiedStream{AnyStream(std::move(*socket)), local};
    }
  }
  co_return base::make_error("unknown proxy kind");
}

asio::awaitable<base::Result<transport::FramedStream>> proxy_connect(
    ConnectTarget target, std::optional<tcp::endpoint> local_addr, config::Socks5Server settings,
    std::uint64_t timeout_ms, TlsMemory& memory) {
  auto proxied = co_await proxy_connect_stream(std::move(target), local_addr, std::move(settings),
                                               timeout_ms, memory);
  if (!proxied) co_return std::unexpected(proxied.error());
  co_return transport::make_tcp_framed_stream(std::move(proxied->stream), proxied->local_addr);
}

}  // namespace vqz_common::transport

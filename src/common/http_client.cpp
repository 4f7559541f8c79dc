#include "src/common/http_client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "libs/base/url.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/http_connect.h"
#include "libs/vqz_common/transport/proxy_description.h"
#include "libs/vqz_common/transport/proxy_socket.h"
#include "libs/vqz_common/transport/proxy_socks5.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/http_client_url.h"

namespace libquorvane::common {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace tls = vqz_common::transport;
namespace proxy = vqz_common::transport;
using asio::ip::tcp;
using vqz_common::transport::AnyStream;

template <class T>
using HttpResult = std::expected<T, HttpError>;

std::unexpected<HttpError> fail(HttpErrorStage stage, std::string message) {
  return std::unexpected(HttpError{stage, std::move(message)});
}

base::Result<tls::TlsClientConfig> tls_config_for(TlsType kind, bool accept_invalid_certs) {
  if (kind == TlsType::kNativeTls) return tls::native_tls_config(accept_invalid_certs);
  if (accept_invalid_certs) return tls::unverified_tls_config();
  return tls::verified_tls_config();
}

// The connection to the proxy and the tunnel through it to host:port.
asio::awaitable<base::Result<AnyStream>> connect_via_proxy(
    const vqz_common::config::Socks5Server& settings, const std::string& host_and_port,
    TlsType kind, bool accept_invalid_certs, std::uint64_t timeout_ms) {
  auto description = co_await proxy::parse_proxy_url_async(settings.proxy, timeout_ms);
  if (!description) co_return std::unexpected(description.error().to_error());
  if (!settings.username.empty() && !settings.password.empty()) {
    proxy::set_basic_auth(*description, settings.username, settings.password);
  }
  auto target = proxy::proxy_target_from_text(host_and_port);
  if (!target) co_return base::make_error(target.error());
  auto proxy_addr = co_await proxy::proxy_socket_addr(*description);
  if (!proxy_addr) co_return std::unexpected(proxy_addr.error().to_error());
  auto socket = co_await proxy::connect_proxy_socket(proxy::unspecified_bind_for(*proxy_addr),
                                                     *proxy_addr, timeout_ms);
  if (!socket) co_return std::unexpected(socket.error());
  switch (description->kind) {
    case proxy::ProxyKind::kSocks5: {
      auto negotiated = co_await proxy::socks5_connect(*socket, *target, description->credentials);
      if (!negotiated) co_return std::unexpected(negotiated.error());
      co_return AnyStream(std::move(*socket));
    }
    case proxy::ProxyKind::kHttp: {
      auto tunnel =
          co_await proxy::http_connect(AnyStream(std::move(*socket)), *description, *target);
      if (!tunnel) co_return std::unexpected(tunnel.error().to_error());
      co_return std::move(*tunnel);
    }
    case proxy::ProxyKind::kHttps: {
      // The client's own TLS settings apply to the proxy: it is the TLS hop of an http target.
      auto domain = proxy::proxy_domain(*description);
      if (!domain) co_return std::unexpected(domain.error().to_error());
      auto config = tls_config_for(kind, accept_invalid_certs);
      if (!config) co_return std::unexpected(config.error());
      auto secured =
          co_await tls::tls_client_handshake(AnyStream(std::move(*socket)), *config, *domain);
      if (!secured) co_return std::unexpected(secured.error());
      auto tunnel = co_await proxy::http_connect(std::move(secured->stream), *description, *target);
      if (!tunnel) co_return std::unexpected(tunnel.error().to_error());
      co_return std::move(*tunnel);
    }
  }
  co_return base::make_error("unknown proxy kind");
}

asio::awaitable<base::Result<AnyStream>> connect_direct(const base::Url& url) {
  std::string target =
      fmt::format("{}:{}", url.serialized_host(), url.port_or_known_default().value_or(0));
  auto endpoints = co_await vqz_common::transport::resolve_tcp(target);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  if (endpoints->empty())
    co_return base::make_error(fmt::format("no address found for {}", url.serialized_host()));
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec, endpoint] =
      co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return AnyStream(std::move(socket));
}

struct Exchange {
  TlsType kind;
  bool accept_invalid_certs;
  std::optional<vqz_common::config::Socks5Server> proxy;
  base::Url url;
  HttpRequest request;
  std::uint64_t timeout_ms;
};

asio::awaitable<HttpResult<HttpResponse>> run_exchange(const Exchange& x) {
  const std::string shown = url_for_log(x.request.url);
  auto send_error = [&](std::string_view cause) {
    return fail(HttpErrorStage::kSend,
                fmt::format("error sending request for url ({}): {}", shown, cause));
  };
  const bool https = x.url.scheme == "https";
  std::string host_and_port =
      fmt::format("{}:{}", x.url.serialized_host(), x.url.port_or_known_default().value_or(0));

  base::Result<AnyStream> stream;
  if (x.proxy) {
    stream = co_await connect_via_proxy(*x.proxy, host_and_port, x.kind, x.accept_invalid_certs,
                                        x.timeout_ms);
  } else {
    stream = co_await connect_direct(x.url);
  }
  if (!stream) co_return send_error(stream.error().message());
  if (https) {
    auto config = tls_config_for(x.kind, x.accept_invalid_certs);
    if (!config) co_return send_error(config.error().message());
    auto secured =
        co_await tls::tls_client_handshake(std::move(*stream), *config, x.url.host->name());
    if (!secured) co_return send_error(secured.error().message());
    *stream = std::move(secured->stream);
  }

  http::request<http::string_body> req;
  http::verb verb = http::string_to_verb(x.request.method);
  if (verb == http::verb::unknown) {
    co_return fail(HttpErrorStage::kBuild, "builder error: invalid HTTP method");
  }
  req.method(verb);
  req.target(x.url.path_and_query());
  req.version(11);
  req.set(http::field::host, x.url.port ? host_and_port : x.url.serialized_host());
  req.set(http::field::accept, "*/*");
  for (const auto& [name, value] : x.request.headers) req.insert(name, value);
  req.body() = x.request.body;
  req.prepare_payload();

  auto [write_ec, written] =
      co_await http::async_write(*stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return send_error(write_ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  parser.header_limit(64 * 1024);
  auto [head_ec, head_n] = co_await http::async_read_header(*stream, buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
  (void)head_n;
  if (head_ec) co_return send_error(head_ec.message());
  if (!parser.is_done()) {
    auto [body_ec, body_n] =
        co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)body_n;
    // A TLS peer that closes without close_notify after a complete body is no failure.
    if (body_ec && !(body_ec == asio::ssl::error::stream_truncated && parser.is_done())) {
      co_return fail(HttpErrorStage::kBody,
                     fmt::format("error decoding response body: {}", body_ec.message()));
    }
  }
  stream->close();
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.reason = std::string(res.reason());
  out.body = std::move(res.body());
  co_return out;
}

// Takes everything by value: the awaitable may outlive the client that made it.
asio::awaitable<HttpResult<HttpResponse>> send_request(
    TlsType kind, bool accept_invalid_certs, std::optional<vqz_common::config::Socks5Server> proxy,
    HttpRequest request) {
  auto url = base::parse_url(request.url);
  if (!url) {
    co_return fail(HttpErrorStage::kBuild,
                   fmt::format("builder error: {}", base::url_error_text(url.error())));
  }
  if ((url->scheme != "http" && url->scheme != "https") || !url->has_host()) {
    co_return fail(HttpErrorStage::kBuild, "builder error: URL scheme is not allowed");
  }
  auto timeout = request.timeout.count() > 0 ? request.timeout : kDefaultRequestTimeout;
  Exchange x{kind,
             accept_invalid_certs,
             std::move(proxy),
             std::move(*url),
             std::move(request),
             static_cast<std::uint64_t>(timeout.count())};
  auto outcome = co_await vqz_common::transport::timeout_future(x.timeout_ms, run_exchange(x));
  if (!outcome) {
    co_return fail(HttpErrorStage::kSend,
                   fmt::format("error sending request for url ({}): operation timed out",
                               url_for_log(x.request.url)));
  }
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    HttpRequest request) const {
  return send_request(kind_, accept_invalid_certs_, proxy_, std::move(request));
}

std::string utf8_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

std::shared_ptr<HttpClient> build_http_client(TlsType kind, bool accept_invalid_certs) {
  return std::make_shared<HttpClient>(kind, accept_invalid_certs, vqz_common::config::get_socks());
}

}  // namespace libquorvane::common

#include "src/common/http_client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "libs/base/url.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/http_connect.h"
#include "libs/vqz_common/transport/proxy_description.h"
#include "libs/vqz_common/transport/proxy_socket.h"
#include "libs/vqz_common/transport/proxy_socks5.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/http_client_url.h"

namespace libquorvane::common {

namespace {

constexpr const char* kTarget = "libquorvane::common";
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
      // As on the program's other proxy roads, the credentials go only to a proxy whose
      // certificate verified: accepting any certificate would hand them to whoever sits between.
      const bool send_credentials = secured->peer_verified;
      if (description->credentials && !send_credentials) {
        LOG_WARN(kTarget, "Not sending proxy credentials to {}: its certificate was not verified",
                 *domain);
      }
      auto tunnel = co_await proxy::http_connect(std::move(secured->stream), *description, *target,
                                                 send_credentials);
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
  std::string trust_roots_pem;
  base::Url url;
  HttpRequest request;
  std::uint64_t timeout_ms;
};

// Verification against the given roots only, in place of the system's.
base::Result<tls::TlsClientConfig> config_with_roots(const std::string& pem, TlsType kind) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    ctx->add_certificate_authority(asio::buffer(pem));
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return tls::TlsClientConfig{std::move(ctx), true, kind};
  } catch (const boost::system::system_error& e) {
    return base::make_error(e.what());
  }
}

std::unexpected<HttpError> send_error_for(const Exchange& x, std::string_view cause) {
  return fail(HttpErrorStage::kSend, fmt::format("error sending request for url ({}): {}",
                                                 url_for_log(x.request.url), cause));
}

// The connection to the target (through the proxy, over TLS for https) with the request written.
asio::awaitable<HttpResult<AnyStream>> open_and_write(const Exchange& x) {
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
  if (!stream) co_return send_error_for(x, stream.error().message());
  if (https) {
    auto config = x.trust_roots_pem.empty() || x.accept_invalid_certs
                      ? tls_config_for(x.kind, x.accept_invalid_certs)
                      : config_with_roots(x.trust_roots_pem, x.kind);
    if (!config) co_return send_error_for(x, config.error().message());
    auto secured =
        co_await tls::tls_client_handshake(std::move(*stream), *config, x.url.host->name());
    if (!secured) co_return send_error_for(x, secured.error().message());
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
  if (write_ec) co_return send_error_for(x, write_ec.message());
  co_return std::move(*stream);
}

std::unexpected<HttpError> body_error(const boost::system::error_code& ec) {
  return fail(HttpErrorStage::kBody, fmt::format("error decoding response body: {}", ec.message()));
}

// A TLS peer that closes without close_notify after a complete body is no failure.
template <class Parser>
bool body_failed(const boost::system::error_code& ec, const Parser& parser) {
  return ec && !(ec == asio::ssl::error::stream_truncated && parser.is_done());
}

asio::awaitable<HttpResult<HttpResponse>> run_exchange(const Exchange& x) {
  auto stream = co_await open_and_write(x);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  parser.header_limit(64 * 1024);
  auto [head_ec, head_n] = co_await http::async_read_header(*stream, buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
  (void)head_n;
  if (head_ec) co_return send_error_for(x, head_ec.message());
  if (!parser.is_done()) {
    auto [body_ec, body_n] =
        co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)body_n;
    if (body_failed(body_ec, parser)) co_return body_error(body_ec);
  }
  stream->close();
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.reason = std::string(res.reason());
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<HttpResult<HttpHead>> run_streaming(const Exchange& x, const HttpBodySink& sink) {
  auto stream = co_await open_and_write(x);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  auto [head_ec, head_n] = co_await http::async_read_header(*stream, buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
  (void)head_n;
  if (head_ec) co_return send_error_for(x, head_ec.message());
  HttpHead head;
  head.status = static_cast<std::uint16_t>(parser.get().result_int());
  head.reason = std::string(parser.get().reason());
  if (sink.head) {
    if (auto accepted = sink.head(head); !accepted) {
      stream->close();
      co_return fail(HttpErrorStage::kBody, accepted.error().message());
    }
  }
  // One piece buffer for the whole body: the parser copies into it, the sink takes it out.
  std::vector<char> piece(kMaxBodyPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] =
        co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - parser.get().body().size;
    if (body_failed(ec, parser)) co_return body_error(ec);
    if (got > 0 && sink.piece) {
      if (auto taken = sink.piece(std::string_view(piece.data(), got)); !taken) {
        stream->close();
        co_return fail(HttpErrorStage::kBody, taken.error().message());
      }
    }
    if (ec) break;
  }
  stream->close();
  co_return head;
}

base::Result<Exchange> exchange_for(TlsType kind, bool accept_invalid_certs,
                                    std::optional<vqz_common::config::Socks5Server> proxy,
                                    std::string trust_roots_pem, HttpRequest request) {
  auto url = base::parse_url(request.url);
  if (!url) {
    return base::make_error(fmt::format("builder error: {}", base::url_error_text(url.error())));
  }
  if ((url->scheme != "http" && url->scheme != "https") || !url->has_host()) {
    return base::make_error("builder error: URL scheme is not allowed");
  }
  auto timeout = request.timeout.count() > 0 ? request.timeout : kDefaultRequestTimeout;
  return Exchange{kind,
                  accept_invalid_certs,
                  std::move(proxy),
                  std::move(trust_roots_pem),
                  std::move(*url),
                  std::move(request),
                  static_cast<std::uint64_t>(timeout.count())};
}

std::unexpected<HttpError> timed_out(const Exchange& x) {
  return fail(HttpErrorStage::kSend,
              fmt::format("error sending request for url ({}): operation timed out",
                          url_for_log(x.request.url)));
}

// Take everything by value: the awaitable may outlive the client that made it.
asio::awaitable<HttpResult<HttpResponse>> send_request(
    TlsType kind, bool accept_invalid_certs, std::optional<vqz_common::config::Socks5Server> proxy,
    std::string trust_roots_pem, HttpRequest request) {
  auto x = exchange_for(kind, accept_invalid_certs, std::move(proxy), std::move(trust_roots_pem),
                        std::move(request));
  if (!x) co_return fail(HttpErrorStage::kBuild, x.error().message());
  auto outcome = co_await vqz_common::transport::timeout_future(x->timeout_ms, run_exchange(*x));
  if (!outcome) co_return timed_out(*x);
  co_return std::move(*outcome);
}

asio::awaitable<HttpResult<HttpHead>> send_streaming_request(
    TlsType kind, bool accept_invalid_certs, std::optional<vqz_common::config::Socks5Server> proxy,
    std::string trust_roots_pem, HttpRequest request, HttpBodySink sink) {
  auto x = exchange_for(kind, accept_invalid_certs, std::move(proxy), std::move(trust_roots_pem),
                        std::move(request));
  if (!x) co_return fail(HttpErrorStage::kBuild, x.error().message());
  auto outcome =
      co_await vqz_common::transport::timeout_future(x->timeout_ms, run_streaming(*x, sink));
  if (!outcome) co_return timed_out(*x);
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    HttpRequest request) const {
  return send_request(kind_, accept_invalid_certs_, proxy_, trust_roots_pem_, std::move(request));
}

asio::awaitable<std::expected<HttpHead, HttpError>> HttpClient::send_streaming(
    HttpRequest request, HttpBodySink sink) const {
  return send_streaming_request(kind_, accept_invalid_certs_, proxy_, trust_roots_pem_,
                                std::move(request), std::move(sink));
}

std::string utf8_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

std::shared_ptr<HttpClient> build_http_client(TlsType kind, bool accept_invalid_certs) {
  return std::make_shared<HttpClient>(kind, accept_invalid_certs, vqz_common::config::get_socks());
}

}  // namespace libquorvane::common

#include "src/common/api_request.h"

#include <fmt/format.h>

#include "libs/base/text_quote.h"
#include "libs/base/url.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/api_request_log.h"
#include "src/common/api_server.h"
#include "src/common/default_port.h"
#include "src/common/http_client_url.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::common {

namespace {

constexpr const char* kTarget = "libquorvane::common";
namespace cfg = vqz_common::config;
using vqz_common::transport::FramedStream;

std::string counted(std::string line, std::uint64_t repeats) {
  if (repeats > 1) line += fmt::format(" (x{})", repeats);
  return line;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The rendezvous port where the server text names none; a bare IPv6 address gets brackets.
std::string with_rendezvous_port(std::string server) {
  if (server.empty()) return server;
  return with_default_port(server, cfg::kRendezvousPort);
}

bool tunnel_only(std::string_view url) {
  return cfg::read_builtin_setting("use-raw-tcp-for-api") == "Y" &&
         cfg::get_option("allow-websocket") != "Y" && is_api_server_url(url);
}

bool fallback_allowed(std::string_view url) {
  return cfg::get_option("allow-websocket") != "Y" && is_api_server_url(url);
}

// Credentials in a tunnelled request: an authorisation header (a bearer token), or the body of
// the account login, which holds the user's password or a second-factor code.
bool carries_credentials(const vqz::HttpProxyRequest& request) {
  for (const auto& h : request.headers) {
    if (iequals(h.name, "authorization")) return true;
  }
  std::string_view path = request.path;
  return path.substr(0, path.find('?')).ends_with("/api/login");
}

bool needs_fallback(const base::Result<PostResult>& direct) {
  return !direct || direct->status >= kFallbackStatus;
}

asio::awaitable<base::Result<vqz::HttpProxyResponse>> exchange_on_link(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string server, vqz::HttpProxyRequest request) {
  // The link goes out as the program's other links do (through the configured proxy), and an
  // HTTPS proxy's TLS is remembered in the caller's memory.
  const vqz_common::transport::Connector connector(
      vqz_common::transport::ConnectTransports{.tls_memory = &tls});
  auto stream = co_await connector.connect_tcp_local(server, std::nullopt, kTunnelConnectTimeoutMs);
  if (!stream) co_return std::unexpected(stream.error());
  // The answer carries at most a body of the direct road's limit: a frame announced larger, by
  // the key exchange's offer too, is refused at its header instead of buffered.
  if (auto* tcp = stream->get_if<vqz_common::transport::TcpFramedStream>()) {
    tcp->connection().codec().set_max_payload_length(kTunnelMaxFrame);
  }
  struct Closer {
    FramedStream& s;
    ~Closer() { s.close(); }
  } closer{*stream};

  bool secured = false;
  if (cfg::get_option("allow-websocket") != "Y") {
    if (!threads) co_return base::make_error(kNoTunnelThreadsError);
    std::string key = co_await get_rendezvous_server_key(true);
    auto exchanged = co_await rendezvous_key_exchange_client(*stream, key, false, *threads);
    if (!exchanged) co_return std::unexpected(exchanged.error());
    secured = *exchanged;
  }
  // A bearer token or a password must not cross the network in the clear: without a secured link
  // the request stays here when it carries credentials.
  if (!secured && carries_credentials(request)) {
    co_return base::make_error(
        "TCP proxy link is not encrypted; a request with credentials is not sent over it");
  }
  vqz::RendezvousMessage msg;
  msg.set_http_proxy_request(std::move(request));
  auto sent = co_await stream->send(base::proto::rendezvous_message_write_to_bytes(msg));
  if (!sent) co_return std::unexpected(sent.error());

  auto frame = co_await stream->next();
  if (!frame) co_return base::make_error("TCP proxy read error: " + frame.error().message());
  if (!*frame) co_return base::make_error("TCP proxy connection closed without response");
  auto answer = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(**frame));
  if (!answer || !answer->has_http_proxy_response()) {
    co_return base::make_error("Unexpected response from TCP proxy");
  }
  co_return answer->http_proxy_response();
}

std::string body_text(const base::proto::Bytes& body) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace

std::vector<vqz::HeaderEntry> proxy_request_headers(std::string_view header) {
  std::vector<vqz::HeaderEntry> headers;
  if (auto extra = split_header(header)) {
    vqz::HeaderEntry entry;
    entry.name = extra->first;
    entry.value = extra->second;
    const bool is_type = iequals(entry.name, "content-type");
    headers.push_back(std::move(entry));
    if (is_type) return headers;
  }
  vqz::HeaderEntry json;
  json.name = "Content-Type";
  json.value = "application/json";
  headers.insert(headers.begin(), std::move(json));
  return headers;
}

std::string status_or_error_text(const base::Result<PostResult>& result) {
  if (result) return fmt::format("Ok({})", result->status);
  return fmt::format("Err({})", base::debug_quote(result.error().message()));
}

asio::awaitable<base::Result<vqz::HttpProxyResponse>> tcp_proxy_exchange(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string method, std::string url, base::proto::Bytes body,
    std::vector<vqz::HeaderEntry> headers) {
  std::string server = with_rendezvous_port(cfg::get_rendezvous_server());
  if (server.empty()) co_return base::make_error("No rendezvous server configured for TCP proxy");
  auto parsed = base::parse_url(url);
  if (!parsed) co_return std::unexpected(base::url_error(parsed.error()));
  vqz::HttpProxyRequest request;
  request.method = method;
  request.path = parsed->path_and_query();
  request.headers = std::move(headers);
  request.body = std::move(body);
  if (auto [open, repeats] = api_log_gate(ApiLogLine::kTunnelDebug, url); open) {
    LOG_DEBUG(
        kTarget, "{}",
        counted(fmt::format("Sending {} {} via TCP proxy to {}", method, request.path, server),
                repeats));
  }
  co_return co_await vqz_common::transport::timeout_future(
      kTunnelExchangeTimeoutMs, exchange_on_link(tls, threads, server, std::move(request)));
}

asio::awaitable<base::Result<PostResult>> tcp_proxy_request(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header) {
  auto response = co_await tcp_proxy_exchange(tls, threads, "POST", std::move(url),
                                              base::proto::Bytes::from_string(std::move(body)),
                                              proxy_request_headers(header));
  if (!response) co_return std::unexpected(response.error());
  if (!response->error.empty()) co_return base::make_error("TCP proxy error: " + response->error);
  co_return PostResult{static_cast<std::uint16_t>(response->status & 0xFFFF),
                       body_text(response->body)};
}

asio::awaitable<base::Result<std::string>> tcp_proxy_post(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header) {
  auto result = co_await tcp_proxy_request(tls, threads, std::move(url), std::move(body), header);
  if (!result) co_return std::unexpected(result.error());
  co_return std::move(result->body);
}

asio::awaitable<base::Result<PostResult>> http_post_with_status(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header) {
  if (tunnel_only(url)) co_return co_await tcp_proxy_request(tls, threads, url, body, header);
  auto direct = co_await http_post_direct(tls, url, body, header);
  if (!needs_fallback(direct) || !fallback_allowed(url)) co_return direct;
  if (auto [open, repeats] = api_log_gate(ApiLogLine::kStatusFallbackWarn, url); open) {
    LOG_WARN(kTarget, "{}",
             counted(fmt::format("HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy "
                                 "fallback",
                                 url_for_log(url), status_or_error_text(direct)),
                     repeats));
  }
  auto tunnelled = co_await tcp_proxy_request(tls, threads, url, body, header);
  if (tunnelled) co_return tunnelled;
  if (auto [open, repeats] = api_log_gate(ApiLogLine::kStatusAlsoFailed, url); open) {
    LOG_WARN(kTarget, "{}",
             counted(fmt::format("TCP proxy fallback also failed: {}", tunnelled.error().message()),
                     repeats));
  }
  co_return direct;
}

asio::awaitable<base::Result<std::string>> http_post_with_fallback(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header) {
  if (tunnel_only(url)) co_return co_await tcp_proxy_post(tls, threads, url, body, header);
  auto direct = co_await http_post_direct(tls, url, body, header);
  auto direct_body = [&]() -> base::Result<std::string> {
    if (!direct) return std::unexpected(direct.error());
    return std::move(direct->body);
  };
  if (!needs_fallback(direct) || !fallback_allowed(url)) co_return direct_body();
  if (auto [open, repeats] = api_log_gate(ApiLogLine::kFallbackWarn, url); open) {
    LOG_WARN(kTarget, "{}",
             counted(fmt::format("HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy "
                                 "fallback",
                                 "POST", url_for_log(url), status_or_error_text(direct)),
                     repeats));
  }
  auto tunnelled = co_await tcp_proxy_post(tls, threads, url, body, header);
  if (tunnelled) co_return tunnelled;
  if (auto [open, repeats] = api_log_gate(ApiLogLine::kFallbackAlsoFailed, url); open) {
    LOG_WARN(kTarget, "{}",
             counted(fmt::format("TCP proxy fallback also failed: {}", tunnelled.error().message()),
                     repeats));
  }
  co_return direct_body();
}

base::Result<std::string> http_post_blocking(vqz_common::transport::TlsMemory& tls,
                                             vqz_common::transport::StreamThreads* threads,
                                             std::string url, std::string body,
                                             std::string header) {
  return vqz_common::runtime::block_on(
      http_post_with_fallback(tls, threads, std::move(url), std::move(body), std::move(header)));
}

}  // namespace libquorvane::common
